"""UBF and VIEW buffers between processes: a Python server echoes them back,
so each value is encoded here, carried to the server (pointed buffers
included), decoded and encoded there, and decoded here again."""

import pytest

import orvane
from test_ubf_conv import nested

HELLO = {"data": "HELLO WORLD"}


@pytest.fixture(scope="module")
def echo(start_module_server):
    return start_module_server("echo_server.py", services=["ECHO"])


def call(buf):
    tperrno, tpurcode, data = orvane.tpcall("ECHO", buf)
    assert tperrno == 0
    return data


def test_every_kind_of_field_survives_the_trip(echo):
    data = {
        "T_SHORT_FLD": [1, -2], "T_LONG_FLD": 2**62, "T_CHAR_FLD": ["X", "\u00e9", 0],
        "T_FLOAT_FLD": 1000.99, "T_DOUBLE_FLD": 1000111.99, "T_STRING_FLD": "h\u00e9llo",
        "T_CARRAY_FLD": b"\x00\x01\xff",
        "T_UBF_FLD": {"T_SHORT_FLD": 99, "T_UBF_FLD": {"T_LONG_2_FLD": 1000091, "T_PTR_FLD": HELLO}},
        "T_VIEW_FLD": [{}, {"vname": "UBTESTVIEW2", "data": {"tshort1": 5, "tshortarr": [None, 7]}}],
        "T_PTR_FLD": [HELLO, {"data": {"T_PTR_FLD": {"data": b"\x01\x02"}}},
                      {"buftype": "VIEW", "subtype": "UBTESTVIEW3", "data": {"tlong1": 4}}],
    }
    got = call({"data": data, "callinfo": {"T_STRING_2_FLD": "ci", "T_PTR_FLD": HELLO}})
    assert got["buftype"] == "UBF"
    assert got["callinfo"] == {"T_STRING_2_FLD": ["ci"],
                               "T_PTR_FLD": [{"buftype": "STRING", "data": "HELLO WORLD"}]}
    assert got["data"] == {
        "T_SHORT_FLD": [1, -2], "T_LONG_FLD": [2**62], "T_CHAR_FLD": ["X", "\u00e9", b"\x00"],
        "T_FLOAT_FLD": [1000.989990234375], "T_DOUBLE_FLD": [1000111.99], "T_STRING_FLD": ["h\u00e9llo"],
        "T_CARRAY_FLD": [b"\x00\x01\xff"],
        "T_UBF_FLD": [{"T_SHORT_FLD": [99], "T_UBF_FLD": [
            {"T_LONG_2_FLD": [1000091], "T_PTR_FLD": [{"buftype": "STRING", "data": "HELLO WORLD"}]}]}],
        "T_VIEW_FLD": [{}, {"vname": "UBTESTVIEW2", "data": {"tshort1": [5], "tshortarr": [-1, 7]}}],
        "T_PTR_FLD": [{"buftype": "STRING", "data": "HELLO WORLD"},
                      {"buftype": "UBF", "data": {"T_PTR_FLD": [{"buftype": "CARRAY", "data": b"\x01\x02"}]}},
                      {"buftype": "VIEW", "subtype": "UBTESTVIEW3", "data": {"tlong1": [4]}}],
    }


def test_large_buffer_grows_on_both_sides(echo):
    data = {"T_STRING_FLD": ["%05d" % i * 20 for i in range(2000)], "T_LONG_FLD": list(range(3000))}
    got = call({"data": data})["data"]
    assert got == data


def test_many_fields_of_mixed_types_in_any_order_survive_the_trip(echo):
    import random
    kinds = [(orvane.BFLD_SHORT, lambda i: i % 3000), (orvane.BFLD_LONG, lambda i: -i), (orvane.BFLD_CHAR, lambda i: "c"),
             (orvane.BFLD_DOUBLE, lambda i: i / 8), (orvane.BFLD_STRING, lambda i: "s%d" % i),
             (orvane.BFLD_CARRAY, lambda i: b"\x00%d" % i)]
    items = [(orvane.Bmkfldid(kinds[i % 6][0], 2000 + i), [kinds[i % 6][1](i), kinds[i % 6][1](i + 1)])
             for i in range(3000)]
    random.Random(3).shuffle(items)
    data = dict(items)
    got = call({"data": data})["data"]
    assert got == data
    assert list(got) == sorted(data)  # ascending field ids, each field's occurrences in order


def test_view_buffer_survives_the_trip(echo):
    rec = {"tshort1": 5, "tlong1": 100000, "tchar1": "J", "tfloat1": 9999.9, "tdouble1": 11119999.9,
           "tstring1": "HELLO VIEW", "tcarray1": [b"\x00\x00", b"\x01\x01"]}
    got = call({"buftype": "VIEW", "subtype": "UBTESTVIEW2", "data": rec})
    assert got == {"buftype": "VIEW", "subtype": "UBTESTVIEW2", "data": {
        "tshort1": [5], "tlong1": [100000], "tchar1": ["J"], "tfloat1": [9999.900390625],
        "tdouble1": [11119999.9], "tstring1": ["HELLO VIEW"], "tcarray1": [b"\x00\x00", b"\x01\x01"]}}


def test_text_that_is_not_utf8_reaches_the_service_and_comes_back(echo):
    # bytes that are no UTF-8 reach the service as a str that stands for
    # them, and that str stores back as the same bytes on either side
    got = call({"data": {"T_STRING_FLD": b"\xff\xfeA"}})["data"]
    assert got == {"T_STRING_FLD": ["\udcff\udcfeA"]}
    text = got["T_STRING_FLD"][0]
    got = call({"data": {"T_STRING_FLD": text, "T_CARRAY_FLD": text}})["data"]
    assert got == {"T_STRING_FLD": [text], "T_CARRAY_FLD": [b"\xff\xfeA"]}
    got = call({"buftype": "VIEW", "subtype": "UBTESTVIEW2", "data": {"tstring1": b"\xe9t\xe9"}})["data"]
    assert got == {"tstring1": ["\udce9t\udce9"]}


def test_deepest_nesting_survives_the_trip(echo):
    data, want = nested("T_UBF_FLD", 64)
    assert call({"data": data})["data"] == want
