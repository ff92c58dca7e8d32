"""VIEW records to and from Python dictionaries: the record of the examples,
the trailing-NULL rule, occurrence positions, and refused input. Buffers go
through tpexport/tpimport in both forms."""

import pytest

import orvane

FORMS = [0, orvane.TPEX_STRING]


def rt(data, view="UBTESTVIEW2", form=0):
    buf = {"buftype": "VIEW", "subtype": view, "data": data}
    out = orvane.tpimport(orvane.tpexport(buf, form), form)
    assert out["buftype"] == "VIEW" and out["subtype"] == view
    return out["data"]


EXAMPLE = {"tshort1": 5, "tlong1": 100000, "tchar1": "J", "tfloat1": 9999.9, "tdouble1": 11119999.9,
           "tstring1": "HELLO VIEW", "tcarray1": [b"\x00\x00", b"\x01\x01"]}

ROUNDTRIPS = [
    ("the example record", "UBTESTVIEW2", EXAMPLE,
     {"tshort1": [5], "tlong1": [100000], "tchar1": ["J"], "tfloat1": [9999.900390625],
      "tdouble1": [11119999.9], "tstring1": ["HELLO VIEW"], "tcarray1": [b"\x00\x00", b"\x01\x01"]}),
    ("nothing set: every field NULL", "UBTESTVIEW2", {}, {}),
    ("NULLs before a value are kept, after it left out", "UBTESTVIEW2",
     {"tshortarr": [None, None, 7]}, {"tshortarr": [-1, -1, 7]}),
    ("None keeps the occurrence's place", "UBTESTVIEW2", {"tshortarr": [None, 5]}, {"tshortarr": [-1, 5]}),
    ("a scalar sets occurrence 0", "UBTESTVIEW2", {"tshortarr": 3, "tshort1": None}, {"tshortarr": [3]}),
    ("setting the NULL value is NULL", "UBTESTVIEW2", {"tshortarr": [1, -1]}, {"tshortarr": [1]}),
    ("latin-1 char and the zero byte", "UBTESTVIEW2", {"tchar1": "\u00e9"}, {"tchar1": ["\u00e9"]}),
    ("text that is not UTF-8 reads back as a str that stores back the same bytes", "UBTESTVIEW2",
     {"tstring1": b"\xff\xfeA", "tcarray1": "\udcff\udcfe"},
     {"tstring1": ["\udcff\udcfeA"], "tcarray1": [b"\xff\xfe"]}),
    ("integers beyond 64 bits where they fit", "UBTESTVIEW2", {"tdouble1": 2**64, "tfloat1": -2**64},
     {"tdouble1": [2.0**64], "tfloat1": [-2.0**64]}),
    ("values are converted to the field's type", "UBTESTVIEW2",
     {"tlong1": "42", "tstring1": 17, "tdouble1": 3, "tcarray1": "ab"},
     {"tlong1": [42], "tstring1": ["17"], "tdouble1": [3.0], "tcarray1": [b"ab"]}),
    ("non-zero NULL values", "UBTESTVIEW1", {}, {}),
    ("text NULL before a value", "UBTESTVIEW1", {"tstring1": [None, "x"], "tchar1": "A", "tlong2": [0, -5]},
     {"tstring1": ["NULL VAL", "x"], "tlong2": [0]}),
    ("zero is a value where NULL is not zero", "UBTESTVIEW1", {"tshort1": 0, "tfloat1": 0.0},
     {"tshort1": [0], "tfloat1": [0.0]}),
]


@pytest.mark.parametrize("form", FORMS, ids=["bytes", "string"])
@pytest.mark.parametrize("name,view,data,want", ROUNDTRIPS, ids=[c[0] for c in ROUNDTRIPS])
def test_roundtrip(name, view, data, want, form):
    assert rt(data, view, form) == want


def test_keys_follow_the_view_order():
    got = rt(dict(reversed(list(EXAMPLE.items()))))
    assert list(got) == ["tshort1", "tlong1", "tchar1", "tfloat1", "tdouble1", "tstring1", "tcarray1"]


BAD = [
    ("list longer than the array", {"tcarray1": [b"a", b"b", b"c"]}, orvane.UbfException, "BEINVAL"),
    ("text longer than the field", {"tstring1": "0123456789abcdef"}, orvane.UbfException, "BNOSPACE"),
    ("bytes longer than the carray", {"tcarray1": b"abc"}, orvane.UbfException, "BNOSPACE"),
    ("no such field", {"nofield": 1}, orvane.UbfException, "BNOCNAME"),
    ("value out of the field's range", {"tshort1": 40000}, orvane.UbfException, "BEINVAL"),
    ("dict value", {"tshort1": {}}, ValueError, "Unsupported type"),
    ("list in a list", {"tshortarr": [[1]]}, ValueError, "Unsupported type"),
    ("int beyond 64 bits", {"tlong1": 2**64}, OverflowError,
     "Field UBTESTVIEW2.tlong1 cannot hold an integer beyond 64 bits"),
    ("zero byte in a string", {"tstring1": b"A\x00"}, ValueError,
     "Field UBTESTVIEW2.tstring1 is a string and cannot hold a zero byte"),
    ("two characters for a char", {"tchar1": "AB"}, ValueError,
     "Field UBTESTVIEW2.tchar1 holds one character (code 0-255), got a text of 2 characters"),
    ("negative char code", {"tchar1": -1}, ValueError,
     "Field UBTESTVIEW2.tchar1 holds character codes 0-255, got -1"),
    ("NUL in text", {"tstring1": "A\x00"}, ValueError, "Invalid string value probably contains 0x00 (len=2)"),
]


@pytest.mark.parametrize("name,data,exc,what", BAD, ids=[c[0] for c in BAD])
def test_bad_input(name, data, exc, what):
    with pytest.raises(exc) as ei:
        orvane.tpexport({"buftype": "VIEW", "subtype": "UBTESTVIEW2", "data": data})
    if exc is orvane.UbfException:
        assert ei.value.code == getattr(orvane, what)
    elif what:
        assert str(ei.value) == what


def test_unknown_view_is_no_entry():
    with pytest.raises(orvane.AtmiException) as ei:
        orvane.tpexport({"buftype": "VIEW", "subtype": "NOSUCHVIEW", "data": {}})
    assert ei.value.code == orvane.TPENOENT
