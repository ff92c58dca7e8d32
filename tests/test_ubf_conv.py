"""UBF buffers to and from Python dictionaries: every value type, nested
buffers, view and pointer fields, the conversions the buffer makes, and the
errors of bad input. Buffers go through tpexport/tpimport in both forms,
so each case is a full encode, middleware copy and decode."""

import os
import subprocess
import sys

import pytest

import orvane
from conftest import CHILD_PYTHONPATH

FORMS = [0, orvane.TPEX_STRING]

BFLD_LONG = 1


def rt(data, form=0):
    """dict -> UBF -> exported form -> UBF -> dict"""
    out = orvane.tpimport(orvane.tpexport({"data": data}, form), form)
    assert out["buftype"] == "UBF"
    return out["data"]


HELLO_PTR = {"data": "HELLO WORLD"}
NESTED = {"T_UBF_FLD": {"T_SHORT_FLD": 99, "T_UBF_FLD": {"T_LONG_2_FLD": 1000091}}}

ROUNDTRIPS = [
    ("empty", {}, {}),
    ("one short", {"T_SHORT_FLD": 3200}, {"T_SHORT_FLD": [3200]}),
    ("list of occurrences", {"T_SHORT_FLD": [1, 2, 3]}, {"T_SHORT_FLD": [1, 2, 3]}),
    ("shorts at the ends of their range", {"T_SHORT_FLD": [-32768, 32767, 0]},
     {"T_SHORT_FLD": [-32768, 32767, 0]}),
    ("chars and the zero byte", {"T_CHAR_FLD": ["X", "Y", 0]}, {"T_CHAR_FLD": ["X", "Y", b"\x00"]}),
    ("latin-1 chars come back unchanged", {"T_CHAR_FLD": ["\u00e9", "\xff", b"\xe9"]},
     {"T_CHAR_FLD": ["\u00e9", "\xff", "\u00e9"]}),
    ("float widened", {"T_FLOAT_FLD": 1000.99}, {"T_FLOAT_FLD": [1000.989990234375]}),
    ("double", {"T_DOUBLE_FLD": 1000111.99}, {"T_DOUBLE_FLD": [1000111.99]}),
    ("None adds nothing", {"T_STRING_FLD": None, "T_LONG_FLD": [1, None, 2], "T_SHORT_FLD": []},
     {"T_LONG_FLD": [1, 2]}),
    ("bool is an int", {"T_LONG_FLD": True}, {"T_LONG_FLD": [1]}),
    ("64-bit extremes", {"T_LONG_FLD": [2**63 - 1, -2**63]}, {"T_LONG_FLD": [2**63 - 1, -2**63]}),
    ("text, bytes and unicode", {"T_STRING_FLD": ["", "h\u00e9llo \u20ac"], "T_CARRAY_FLD": [b"", b"\x00\xff"]},
     {"T_STRING_FLD": ["", "h\u00e9llo \u20ac"], "T_CARRAY_FLD": [b"", b"\x00\xff"]}),
    ("the field converts the value",
     {"T_STRING_FLD": [5, 1.5, b"ab"], "T_LONG_FLD": "12", "T_DOUBLE_FLD": 2, "T_CARRAY_FLD": "txt",
      "T_SHORT_FLD": 7.9},
     {"T_SHORT_FLD": [7], "T_LONG_FLD": [12], "T_DOUBLE_FLD": [2.0],
      "T_STRING_FLD": ["5", "1.500000", "ab"], "T_CARRAY_FLD": [b"txt"]}),
    ("text that is not UTF-8 reads back as a str that stores back the same bytes",
     {"T_STRING_FLD": b"\xff\xfeA", "T_CARRAY_FLD": "\udcff\udcfeA"},
     {"T_STRING_FLD": ["\udcff\udcfeA"], "T_CARRAY_FLD": [b"\xff\xfeA"]}),
    ("integers beyond 64 bits where they fit",
     {"T_DOUBLE_FLD": [2**64, -2**70], "T_FLOAT_FLD": 2**64, "T_STRING_FLD": 2**70, "T_CARRAY_FLD": -2**64},
     {"T_FLOAT_FLD": [2.0**64], "T_DOUBLE_FLD": [2.0**64, -2.0**70], "T_STRING_FLD": [str(2**70)],
      "T_CARRAY_FLD": [str(-2**64).encode()]}),
    ("char codes 0-255, and empty as the zero byte", {"T_CHAR_FLD": [0, 65, 255, "", b""]},
     {"T_CHAR_FLD": [b"\x00", "A", "\xff", b"\x00", b"\x00"]}),
    ("two levels of embedded UBF", NESTED,
     {"T_UBF_FLD": [{"T_SHORT_FLD": [99], "T_UBF_FLD": [{"T_LONG_2_FLD": [1000091]}]}]}),
    ("view fields, empty and filled",
     {"T_VIEW_FLD": [{}, {"vname": "UBTESTVIEW2", "data": {"tshort1": 5}}]},
     {"T_VIEW_FLD": [{}, {"vname": "UBTESTVIEW2", "data": {"tshort1": [5]}}]}),
    ("pointer to a STRING buffer", {"T_PTR_FLD": HELLO_PTR},
     {"T_PTR_FLD": [{"buftype": "STRING", "data": "HELLO WORLD"}]}),
    ("pointers in embedded buffers and pointed UBF",
     {"T_UBF_FLD": [{"T_PTR_FLD": HELLO_PTR}, {"T_PTR_FLD": [HELLO_PTR, {"data": {"T_PTR_FLD": HELLO_PTR}}]}]},
     {"T_UBF_FLD": [
         {"T_PTR_FLD": [{"buftype": "STRING", "data": "HELLO WORLD"}]},
         {"T_PTR_FLD": [{"buftype": "STRING", "data": "HELLO WORLD"},
                        {"buftype": "UBF", "data": {"T_PTR_FLD": [{"buftype": "STRING", "data": "HELLO WORLD"}]}}]}]}),
]


@pytest.mark.parametrize("form", FORMS, ids=["bytes", "string"])
@pytest.mark.parametrize("name,data,want", ROUNDTRIPS, ids=[c[0] for c in ROUNDTRIPS])
def test_roundtrip(name, data, want, form):
    assert rt(data, form) == want


def test_fields_come_back_in_field_id_order_and_by_id():
    long_id = orvane.Bfldid("T_LONG_FLD") if hasattr(orvane, "Bfldid") else None
    unknown = (BFLD_LONG << 25) | 999  # a long field that no table names
    data = {"T_STRING_FLD": "s", unknown: 5, "T_SHORT_FLD": 1}
    got = rt(data)
    assert list(got) == ["T_SHORT_FLD", unknown, "T_STRING_FLD"]
    assert got[unknown] == [5]
    if long_id is not None:
        # the same field under its name and its id: both keys' values, in order
        assert rt({"T_LONG_FLD": [1, 2], long_id: 3}) == {"T_LONG_FLD": [1, 2, 3]}


def test_large_and_descending_dictionaries_convert_completely():
    names = ["T_STRING_%d_FLD" % i for i in range(10, 3, -1)]  # descending ids
    data = {n: ["%s-%d" % (n, k) * 5 for k in range(20)] for n in names}
    data["T_LONG_FLD"] = list(range(500))
    got = rt(data)
    assert got == data
    assert list(got) == ["T_LONG_FLD"] + names[::-1]  # ascending field ids


def test_keys_whose_names_run_code():
    # a key that is neither str nor int is named by str(), which may change
    # the dictionary while it is read: no crash, and what converts is sound
    class Growing:
        def __init__(self, d):
            self.d = d

        def __str__(self):
            self.d.update({(BFLD_LONG << 25) | (2000 + i): i for i in range(40)})
            return "T_SHORT_FLD"

    data = {(BFLD_LONG << 25) | (1000 + i): i for i in range(15)}
    data[Growing(data)] = 7
    got = rt(data)
    assert got["T_SHORT_FLD"] == [7]
    assert all(got[k] == [v] for k, v in data.items() if k in got)
    assert len(got) >= 16
    # many keys named by str(): past the few kept on the stack
    class Name(str):
        pass
    many = {Name("T_STRING_%d_FLD" % i): "v%d" % i for i in range(4, 10)}
    many.update({(BFLD_LONG << 25) | (3000 + i): i for i in range(30)})
    got = rt(many)
    assert len(got) == 36 and got["T_STRING_4_FLD"] == ["v4"]


def test_big_embedded_and_view_values():
    inner = {"T_STRING_FLD": ["x" * 3000, "y" * 3000]}
    rec = {"tstring1": "HELLO VIEW", "tcarray1": [b"\x00\x00", b"\x01\x01"]}
    got = rt({"T_UBF_FLD": [inner] * 3, "T_VIEW_FLD": [{"vname": "UBTESTVIEW2", "data": rec}] * 40})
    assert got["T_UBF_FLD"] == [{"T_STRING_FLD": ["x" * 3000, "y" * 3000]}] * 3
    assert got["T_VIEW_FLD"][39] == {"vname": "UBTESTVIEW2",
                                     "data": {"tstring1": ["HELLO VIEW"], "tcarray1": [b"\x00\x00", b"\x01\x01"]}}


BAD = [
    ("key 0", {0: 1}, orvane.UbfException, "BBADFLD"),
    ("negative key", {-5: 1}, orvane.UbfException, "BBADFLD"),
    ("key beyond 32 bits", {(1 << 32) | 1002: 1}, orvane.UbfException, "BBADFLD"),
    ("key beyond 64 bits", {1 << 70: 1}, orvane.UbfException, "BBADFLD"),
    ("unknown name", {"NO_SUCH_FLD": 1}, orvane.UbfException, "BBADNAME"),
    ("value beyond 64 bits", {"T_LONG_FLD": 2**64}, OverflowError, "Field T_LONG_FLD cannot hold an integer beyond 64 bits"),
    ("dict for a plain field", {"T_LONG_FLD": 1, "T_STRING_FLD": {"a": 1}}, ValueError,
     "Field T_STRING_FLD of type string cannot hold a dictionary"),
    ("zero byte in a string", {"T_STRING_FLD": b"A\x00B"}, ValueError,
     "Field T_STRING_FLD is a string and cannot hold a zero byte"),
    ("two characters for a char", {"T_CHAR_FLD": "AB"}, ValueError,
     "Field T_CHAR_FLD holds one character (code 0-255), got a text of 2 characters"),
    ("character beyond a byte for a char", {"T_CHAR_FLD": "\u20ac"}, ValueError,
     "Field T_CHAR_FLD holds one character (code 0-255), got U+20AC"),
    ("two bytes for a char", {"T_CHAR_FLD": b"AB"}, ValueError, "Field T_CHAR_FLD holds one byte, got 2 bytes"),
    ("negative char code", {"T_CHAR_FLD": -1}, ValueError, "Field T_CHAR_FLD holds character codes 0-255, got -1"),
    ("char code beyond a byte", {"T_CHAR_FLD": 300}, ValueError,
     "Field T_CHAR_FLD holds character codes 0-255, got 300"),
    ("integer beyond a double", {"T_DOUBLE_FLD": 2**1100}, ValueError,
     "Field T_DOUBLE_FLD cannot hold an integer beyond the range of a double"),
    ("tuple value", {"T_LONG_FLD": (1, 2)}, ValueError, "Unsupported type"),
    ("list in a list", {"T_LONG_FLD": [[1]]}, ValueError, "Unsupported type"),
    ("bytearray value", {"T_CARRAY_FLD": bytearray(b"x")}, ValueError, "Unsupported type"),
    ("vname without data", {"T_VIEW_FLD": {"vname": "UBTESTVIEW2"}}, ValueError, "vname present but no data"),
    ("data without vname", {"T_VIEW_FLD": {"data": {}}}, ValueError, "data present but no vname"),
    ("unknown view", {"T_VIEW_FLD": {"vname": "NOSUCHVIEW", "data": {}}}, orvane.AtmiException, "TPENOENT"),
    ("bad view record field", {"T_VIEW_FLD": {"vname": "UBTESTVIEW2", "data": {"nofld": 1}}},
     orvane.UbfException, "BNOCNAME"),
    ("short out of range", {"T_SHORT_FLD": 100000}, orvane.UbfException, "BEINVAL"),
    ("short just past its range", {"T_SHORT_FLD": [1, 32768]}, orvane.UbfException, "BEINVAL"),
    ("short just below its range", {"T_SHORT_FLD": -32769}, orvane.UbfException, "BEINVAL"),
    ("text that is no number", {"T_LONG_FLD": "12abc"}, orvane.UbfException, "BTYPERR"),
    ("bad pointed buffer", {"T_PTR_FLD": {"data": None}}, ValueError, "Unsupported buffer type"),
    ("error in an embedded buffer", {"T_UBF_FLD": {"T_UBF_FLD": {"NO_SUCH_FLD": 1}}}, orvane.UbfException, "BBADNAME"),
]


@pytest.mark.parametrize("name,data,exc,what", BAD, ids=[c[0] for c in BAD])
def test_bad_input(name, data, exc, what):
    with pytest.raises(exc) as ei:
        orvane.tpexport({"data": data})
    if exc in (orvane.UbfException, orvane.AtmiException):
        assert ei.value.code == getattr(orvane, what)
    elif what:
        assert str(ei.value) == what


def nested(key, levels):
    """A UBF dictionary `levels` deep in embedded (T_UBF_FLD) or pointed
    (T_PTR_FLD) buffers, and its decoded form."""
    d, want = {"T_LONG_FLD": 1}, {"T_LONG_FLD": [1]}
    for _ in range(levels):
        if key == "T_UBF_FLD":
            d, want = {key: d}, {key: [want]}
        else:
            d, want = {key: {"data": d}}, {key: [{"buftype": "UBF", "data": want}]}
    return d, want


def nesting_refusal(case):
    """What converting a too deeply nested dictionary raises (run in a
    process of its own: before the bound it took the interpreter down)."""
    if case == "embeds itself":
        data = {"T_LONG_FLD": 1}
        data["T_UBF_FLD"] = data
    elif case == "points at itself":
        buf = {"data": {}}
        buf["data"]["T_PTR_FLD"] = buf
        data = buf["data"]
    else:
        data = nested(case, 100000)[0]
    try:
        orvane.tpexport({"data": data})
    except ValueError as e:
        return str(e)
    return "accepted"


def test_nesting_is_bounded(run_clients):
    cases = ["embeds itself", "points at itself", "T_UBF_FLD", "T_PTR_FLD"]
    got = run_clients(nesting_refusal, [(c,) for c in cases])
    text = "Field %s: buffers nested deeper than 64 levels (or a dictionary that contains itself)"
    assert got == [text % "T_UBF_FLD", text % "T_PTR_FLD", text % "T_UBF_FLD", text % "T_PTR_FLD"]
    # the bound counts the levels of both kinds together
    mixed = nested("T_PTR_FLD", 35)[0]
    for _ in range(30):
        mixed = {"T_UBF_FLD": mixed}
    for data in (nested("T_UBF_FLD", 65)[0], mixed):
        with pytest.raises(ValueError, match="nested deeper than 64 levels"):
            orvane.tpexport({"data": data})


@pytest.mark.parametrize("text", ["A\x00B", "\ud800\u00e9x"], ids=["zero", "lone surrogate"])
def test_text_that_cannot_be_stored_names_length_and_field(text, capfd):
    field = (5 << 25) | 1006  # T_STRING_FLD
    with pytest.raises(ValueError) as ei:
        orvane.tpexport({"data": {"T_STRING_FLD": text}})
    assert str(ei.value) == "Invalid string value probably contains 0x00 (len=3), field=%d" % field
    # the caller is told; nothing is printed, no Python error either
    assert capfd.readouterr().err == ""


def test_text_is_utf8_in_every_locale():
    # a locale whose encoding is ASCII: the text still goes in and comes back
    code = (
        "import locale, orvane\n"
        "assert locale.getpreferredencoding(False).lower() not in ('utf-8', 'utf8')\n"
        "data = {'T_STRING_FLD': 'h\\u00e9llo \\u20ac', 'T_CARRAY_FLD': '\\u00e9'}\n"
        "got = orvane.tpimport(orvane.tpexport({'data': data}))['data']\n"
        "assert got == {'T_STRING_FLD': ['h\\u00e9llo \\u20ac'], 'T_CARRAY_FLD': [b'\\xc3\\xa9']}, got\n"
        "view = {'buftype': 'VIEW', 'subtype': 'UBTESTVIEW2', 'data': {'tstring1': '\\u00e9t\\u00e9'}}\n"
        "got = orvane.tpimport(orvane.tpexport(view))['data']\n"
        "assert got == {'tstring1': ['\\u00e9t\\u00e9']}, got\n"
    )
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0",
               PYTHONPATH=CHILD_PYTHONPATH)
    res = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr


def test_pointed_buffers_are_not_shared_between_copies():
    # the same pointer dictionary in many places: every copy owns its own
    # buffer, so freeing the outer buffers (each round trip) never frees one twice
    ptr = {"data": {"T_STRING_FLD": "p", "T_PTR_FLD": HELLO_PTR}}
    data = {"T_PTR_FLD": [ptr] * 3, "T_UBF_FLD": [{"T_PTR_FLD": ptr, "T_UBF_FLD": {"T_PTR_FLD": ptr}}] * 3}
    first = rt(data)
    for _ in range(200):
        assert rt(data) == first
