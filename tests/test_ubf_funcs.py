"""The UBF field-table, expression and text-form functions of the module:
Bfldtype, Bfldno, Bmkfldid, Bfname, Bfldid, Bboolpr, Bboolev, Bfloatev,
Bfprint, Bprint and Bextread."""

import io
import os

import pytest

import orvane
from orvane import UbfException

FIELDS = ["T_SHORT_FLD", "T_LONG_FLD", "T_CHAR_FLD", "T_FLOAT_FLD", "T_DOUBLE_FLD", "T_STRING_FLD",
          "T_CARRAY_FLD", "T_PTR_FLD", "T_UBF_FLD", "T_VIEW_FLD", "T_STRING_10_FLD"]


def ubf_code(excinfo):
    return excinfo.value.code


# ---- field tables -----------------------------------------------------------

@pytest.mark.parametrize("name", FIELDS)
def test_field_ids_names_types_and_numbers_agree(name):
    x = orvane.Bfldid(name)
    assert orvane.Bfname(x) == name
    assert orvane.Bfldid(orvane.Bfname(x)) == x
    assert orvane.Bmkfldid(orvane.Bfldtype(x), orvane.Bfldno(x)) == x


def test_field_id_parts_follow_the_table():
    x = orvane.Bfldid("T_STRING_FLD")
    assert orvane.Bfldtype(x) == orvane.BFLD_STRING
    assert orvane.Bfldno(x) == 1006
    assert orvane.Bmkfldid(type=orvane.BFLD_VIEW, num=1010) == orvane.Bfldid(name="T_VIEW_FLD")


def test_unknown_field_ids_and_names_raise():
    with pytest.raises(UbfException) as e:
        orvane.Bfname(orvane.Bmkfldid(orvane.BFLD_LONG, 777777))
    assert ubf_code(e) == orvane.BBADFLD
    with pytest.raises(UbfException) as e:
        orvane.Bfldid("NO_SUCH_FLD")
    assert ubf_code(e) == orvane.BBADNAME


# ---- expressions --------------------------------------------------------------

BUF = {"data": {
    "T_SHORT_FLD": [2, 7],
    "T_LONG_FLD": 100,
    "T_CHAR_FLD": "A",
    "T_FLOAT_FLD": 2.5,
    "T_DOUBLE_FLD": 1.5,
    "T_STRING_FLD": ["99", "abc"],
    "T_CARRAY_FLD": b"a\x00b",
    "T_UBF_FLD": {"T_SHORT_FLD": 1},
}}

# expression, truth value, number
EXPRESSIONS = [
    ("T_SHORT_FLD", True, 2.0),
    ("T_LONG_2_FLD", False, 0.0),
    ("!T_LONG_2_FLD", True, 1.0),
    ("T_UBF_FLD", True, 1.0),
    ("T_SHORT_FLD[1]", True, 7.0),
    ("T_SHORT_FLD + T_LONG_FLD * 3", True, 302.0),
    ("(T_SHORT_FLD + T_LONG_FLD) * 3", True, 306.0),
    ("T_LONG_FLD / 8", True, 12.0),
    ("T_LONG_FLD / 8.0", True, 12.5),
    ("T_LONG_FLD % 8", True, 4.0),
    ("-T_SHORT_FLD[1]", True, -7.0),
    ("T_SHORT_FLD - 3", True, -1.0),
    ("T_STRING_FLD - T_SHORT_FLD", True, 97.0),
    ("T_LONG_FLD & 12 | 1 ^ 3", True, 6.0),
    ("~T_SHORT_FLD", True, -3.0),
    ("T_STRING_FLD == '99'", True, 1.0),
    ("T_STRING_FLD == 99", True, 1.0),
    ("T_STRING_FLD != '99'", False, 0.0),
    ("T_STRING_FLD < '100'", False, 0.0),
    ("T_STRING_FLD < 100", True, 1.0),
    ("T_STRING_FLD[1] >= 'abc'", True, 1.0),
    ("T_STRING_FLD[1] > 'abc'", False, 0.0),
    ("T_STRING_FLD[1] <= 'abd'", True, 1.0),
    ("T_CHAR_FLD == 'A' && T_CHAR_FLD == 65", True, 1.0),
    ("T_CARRAY_FLD == 'a\\x00b'", True, 1.0),
    ("T_FLOAT_FLD * T_DOUBLE_FLD", True, 3.75),
    ("T_SHORT_FLD[?] == 7", True, 1.0),
    ("T_SHORT_FLD[?] == 8", False, 0.0),
    ("T_STRING_FLD[?] %% '[a-c]+'", True, 1.0),
    ("T_STRING_FLD %% '9'", False, 0.0),
    ("T_STRING_FLD !% '9'", True, 1.0),
    ("T_LONG_2_FLD == 0 || T_LONG_FLD == 100 && T_SHORT_FLD == 2", True, 1.0),
    ("0 && 1 / 0", False, 0.0),
    ("T_LONG_2_FLD + 1 == 1", False, 0.0),
]


@pytest.mark.parametrize("expr,truth,value", EXPRESSIONS)
def test_expressions_evaluate_as_truth_value_and_number(expr, truth, value):
    assert orvane.Bboolev(BUF, expr) is truth
    assert orvane.Bfloatev(fbfr=BUF, expression=expr) == value


def test_documented_examples():
    assert orvane.Bboolev({"data": {"T_STRING_FLD": "ABC"}}, "T_STRING_FLD=='ABC'") is True
    assert orvane.Bboolev({"data": {"T_STRING_FLD": "ABD"}}, "T_STRING_FLD=='ABC'") is False
    assert orvane.Bfloatev({"data": {"T_STRING_FLD": "99", "T_SHORT_FLD": 2}}, "T_STRING_FLD-T_SHORT_FLD") == 97.0


def test_minus_one_is_a_result_not_a_failure():
    assert orvane.Bfloatev({"data": {"T_SHORT_FLD": 1}}, "T_SHORT_FLD - 2") == -1.0
    assert orvane.Bfloatev({"data": {}}, "0 - 1.0") == -1.0


def printed(expr, tmp_path):
    path = tmp_path / "expr.txt"
    with open(path, "w") as f:
        orvane.Bboolpr(expr, f)
        f.write("after\n")  # the file object stays open and usable
    text, after = path.read_text().splitlines()
    assert after == "after"
    return text


def test_bboolpr_prints_fully_parenthesised(tmp_path):
    assert printed("T_SHORT_FLD + T_LONG_FLD * 3 == 302 || !T_STRING_FLD[?]", tmp_path) == \
        "(((T_SHORT_FLD + (T_LONG_FLD * 3)) == 302) || (!T_STRING_FLD[?]))"


@pytest.mark.parametrize("expr,truth,value", EXPRESSIONS)
def test_printed_expression_compiles_back_to_the_same_meaning(expr, truth, value, tmp_path):
    text = printed(expr, tmp_path)
    assert printed(text, tmp_path) == text
    assert orvane.Bboolev(BUF, text) is truth
    assert orvane.Bfloatev(BUF, text) == value


BAD_EXPRESSIONS = [
    ("T_SHORT_FLD ==", orvane.BSYNTAX),
    ("(T_SHORT_FLD", orvane.BSYNTAX),
    ("T_SHORT_FLD = 1", orvane.BSYNTAX),
    ("'unterminated", orvane.BSYNTAX),
    ("NO_SUCH_FLD == 1", orvane.BBADNAME),
    ("T_STRING_FLD %% '('", orvane.BEINVAL),
    ("T_UBF_FLD + 1", orvane.BEBADOP),
]


@pytest.mark.parametrize("expr,code", BAD_EXPRESSIONS)
def test_bad_expressions_raise_before_the_buffer_is_converted(expr, code, tmp_path):
    not_a_buffer = 5  # would raise ValueError if it were converted first
    for call in (lambda: orvane.Bboolev(not_a_buffer, expr), lambda: orvane.Bfloatev(not_a_buffer, expr),
                 lambda: orvane.Bboolpr(expr, None)):
        with pytest.raises(UbfException) as e:
            call()
        assert ubf_code(e) == code


def test_expressions_used_again_evaluate_each_buffer_afresh():
    expr = "T_SHORT_FLD == 1"
    for short, want in ((1, True), (2, False), (1, True)):
        assert orvane.Bboolev({"data": {"T_SHORT_FLD": short}}, expr) is want
    # more distinct expressions than any cache keeps, each still its own meaning
    for rnd in range(2):
        for k in range(600):
            assert orvane.Bboolev({"data": {"T_LONG_FLD": k}}, "T_LONG_FLD == %d" % k) is True
            assert orvane.Bboolev({"data": {"T_LONG_FLD": k}}, "T_LONG_FLD == %d" % (k + 1)) is False
    # a name that no table knows fails every time, not only the first
    for _ in range(2):
        with pytest.raises(UbfException) as e:
            orvane.Bboolev(BUF, "T_NO_SUCH_FLD == 1")
        assert ubf_code(e) == orvane.BBADNAME


def test_evaluation_errors_raise():
    for expr in ("T_LONG_FLD / 0", "T_LONG_FLD % (T_SHORT_FLD - 2)", "T_DOUBLE_FLD / 0.0"):
        with pytest.raises(UbfException) as e:
            orvane.Bboolev(BUF, expr)
        assert ubf_code(e) == orvane.BEBADOP
        with pytest.raises(UbfException) as e:
            orvane.Bfloatev(BUF, expr)
        assert ubf_code(e) == orvane.BEBADOP
    with pytest.raises(ValueError):
        orvane.Bboolev({"data": 5}, "1")


# ---- text form ----------------------------------------------------------------

ALL_TYPES = {
    "T_SHORT_FLD": [-32768, 0, 32767],
    "T_LONG_FLD": [2**63 - 1, -2**63],
    "T_CHAR_FLD": ["X", "\t", "\\", "\u00e9", 0],
    "T_FLOAT_FLD": [1000.99, -0.0],
    "T_DOUBLE_FLD": [1000111.99, 1e-300, float("inf")],
    "T_STRING_FLD": ["", "h\u00e9llo \u20ac", "tab\tnew\nline back\\slash ", "".join(map(chr, range(1, 128)))],
    "T_CARRAY_FLD": [b"", bytes(range(256)), b"\n\n"],
    "T_UBF_FLD": [{"T_SHORT_FLD": 99, "T_UBF_FLD": {"T_LONG_2_FLD": 1000091,
                                                    "T_VIEW_FLD": {"vname": "UBTESTVIEW3",
                                                                   "data": {"tstring1": ["a", "b"]}}}},
                  {}],
    "T_VIEW_FLD": [{}, {"vname": "UBTESTVIEW2", "data": {
        "tshort1": 5, "tlong1": 100000, "tchar1": "J", "tfloat1": 9999.9, "tdouble1": 11119999.9,
        "tstring1": "HELLO VIEW", "tcarray1": [b"\x00\x00", b"\x01\x01"], "tshortarr": [-1, -1, 7]}}],
    "T_VIEW_2_FLD": {"vname": "UBTESTVIEW1", "data": {"tshort2": [-1, 5], "tchar2": ["\n", "x"],
                                                      "tstring1": ["NULL VAL", "x\ty"],
                                                      "tcarray1": bytes(range(250, 256)) + b"\x00\x01\x02\x03"}},
}

ALL_TYPES_OUT = {
    "T_SHORT_FLD": [-32768, 0, 32767],
    "T_LONG_FLD": [2**63 - 1, -2**63],
    "T_CHAR_FLD": ["X", "\t", "\\", "\u00e9", b"\x00"],
    "T_FLOAT_FLD": [1000.989990234375, -0.0],
    "T_DOUBLE_FLD": [1000111.99, 1e-300, float("inf")],
    "T_STRING_FLD": ALL_TYPES["T_STRING_FLD"],
    "T_CARRAY_FLD": ALL_TYPES["T_CARRAY_FLD"],
    "T_UBF_FLD": [{"T_SHORT_FLD": [99], "T_UBF_FLD": [{"T_LONG_2_FLD": [1000091], "T_VIEW_FLD": [
        {"vname": "UBTESTVIEW3", "data": {"tstring1": ["a", "b"]}}]}]}, {}],
    "T_VIEW_FLD": [{}, {"vname": "UBTESTVIEW2", "data": {
        "tshort1": [5], "tlong1": [100000], "tchar1": ["J"], "tfloat1": [9999.900390625],
        "tdouble1": [11119999.9], "tstring1": ["HELLO VIEW"], "tcarray1": [b"\x00\x00", b"\x01\x01"],
        "tshortarr": [-1, -1, 7]}}],
}


def print_and_read(buf, tmp_path):
    path = tmp_path / "buf.txt"
    with open(path, "w") as f:
        orvane.Bfprint(buf, f)
        f.write("# still open\n")
    with open(path, "rb") as f:
        assert f.read().endswith(b"\n\n# still open\n")
    with open(path) as f:
        return orvane.Bextread(f)


def test_every_type_and_byte_value_reads_back(tmp_path):
    got = print_and_read({"data": ALL_TYPES}, tmp_path)
    assert got["buftype"] == "UBF"
    view1 = got["data"].pop("T_VIEW_2_FLD")
    assert got["data"] == ALL_TYPES_OUT
    assert view1[0]["vname"] == "UBTESTVIEW1"
    assert view1[0]["data"]["tshort2"] == [-1, 5]
    assert view1[0]["data"]["tchar2"] == ["\n", "x"]
    assert view1[0]["data"]["tstring1"] == ["NULL VAL", "x\ty"]
    assert view1[0]["data"]["tcarray1"] == [bytes(range(250, 256)) + b"\x00\x01\x02\x03"]


def canonical(data):
    """the dictionary as a UBF buffer gives it back, through another path"""
    return orvane.tpimport(orvane.tpexport({"data": data}))["data"]


def test_buffers_far_larger_than_1024_bytes_read_back_whole(tmp_path):
    data = {
        "T_STRING_FLD": ["s%05d" % i + "x" * 200 for i in range(2000)],
        "T_CARRAY_FLD": [bytes(range(256)) * 40],
        "T_LONG_FLD": list(range(3000)),
        "T_UBF_FLD": [{"T_STRING_FLD": "y" * 5000, "T_SHORT_FLD": list(range(100))}] * 5,
    }
    got = print_and_read({"data": data}, tmp_path)
    assert got["data"] == canonical(data)


def test_large_text_reads_whole_from_a_pipe():
    data = {"T_STRING_FLD": ["%04d" % i + "z" * 100 for i in range(300)]}
    r, w = os.pipe()
    with os.fdopen(w, "w") as wf:
        orvane.Bfprint({"data": data}, wf)
    with os.fdopen(r) as rf:
        assert orvane.Bextread(rf)["data"] == canonical(data)


def test_a_string_buffer_cannot_be_printed(tmp_path):
    with open(tmp_path / "x", "w") as f:
        with pytest.raises(UbfException) as e:
            orvane.Bfprint({"data": "HELLO"}, f)
    assert ubf_code(e) == orvane.BNOTFLD


def test_bprint_writes_to_the_process_standard_output(capfd):
    orvane.Bprint({"data": {"T_SHORT_FLD": 5, "T_STRING_FLD": "a\tb"}})
    out = capfd.readouterr().out
    assert out == "T_SHORT_FLD\t5\nT_STRING_FLD\ta\\09b\n\n"


BAD_TEXTS = [
    ("T_SHORT_FLD\tnot a number\n", orvane.BSYNTAX),
    ("T_SHORT_FLD 5\n", orvane.BSYNTAX),
    ("T_STRING_FLD\tbad \\escape\n", orvane.BSYNTAX),
    ("NO_SUCH_FLD\t5\n", orvane.BBADNAME),
    ("T_VIEW_FLD\tNO_SUCH_VIEW\n", orvane.BBADVIEW),
]


@pytest.mark.parametrize("text,code", BAD_TEXTS)
def test_bad_text_raises(text, code, tmp_path):
    path = tmp_path / "bad.txt"
    path.write_text("T_LONG_FLD\t1\n" + text)
    with open(path) as f:
        with pytest.raises(UbfException) as e:
            orvane.Bextread(f)
    assert ubf_code(e) == code
    assert "line 2" in str(e.value)


def test_pointer_fields_round_trip(tmp_path):
    data = {"T_PTR_FLD": [{"data": "HELLO\nWORLD"}, {"data": b"\x00\xff"},
                          {"data": {"T_LONG_FLD": 5, "T_PTR_FLD": {"data": "inner"}}}]}
    path = tmp_path / "ptr.txt"
    with open(path, "w") as f:
        orvane.Bfprint({"data": data}, f)
    with open(path) as f:
        got = orvane.Bextread(f)["data"]
    assert got == {"T_PTR_FLD": [
        {"buftype": "STRING", "data": "HELLO\nWORLD"},
        {"buftype": "CARRAY", "data": b"\x00\xff"},
        {"buftype": "UBF", "data": {"T_LONG_FLD": [5],
                                    "T_PTR_FLD": [{"buftype": "STRING", "data": "inner"}]}}]}


class FakeFile:
    def __init__(self, fileno):
        self._fileno = fileno

    def fileno(self):
        return self._fileno


class IntLike:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __int__(self):
        return self.v


def test_file_objects_are_anything_with_a_descriptor(tmp_path):
    path = tmp_path / "fd.txt"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        orvane.Bfprint({"data": {"T_SHORT_FLD": 1}}, FakeFile(IntLike(fd)))
        os.write(fd, b"T_SHORT_FLD\t2\n")  # the caller's descriptor stays open
    finally:
        os.close(fd)
    with open(path) as f:
        assert orvane.Bextread(f)["data"] == {"T_SHORT_FLD": [1]}


def test_bad_file_objects_raise_before_the_middleware_runs(tmp_path):
    with pytest.raises(AttributeError):
        orvane.Bfprint({"data": {}}, object())
    with pytest.raises(AttributeError):
        orvane.Bextread("not a file")
    with pytest.raises(TypeError):
        orvane.Bextread(FakeFile(None))
    for fd in (987654, -1, 2**70):
        with pytest.raises(OSError):
            orvane.Bextread(FakeFile(fd))
    f = open(tmp_path / "closed", "w")
    f.close()
    with pytest.raises(ValueError):
        orvane.Bfprint({"data": {}}, f)
    with open(tmp_path / "closed") as ro:  # no stream for writing on it
        with pytest.raises(OSError):
            orvane.Bfprint({"data": {"T_SHORT_FLD": 1}}, ro)
    with pytest.raises(io.UnsupportedOperation):
        orvane.Bextread(io.StringIO("T_SHORT_FLD\t1\n"))
