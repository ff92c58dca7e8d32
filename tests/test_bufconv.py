"""Buffer dictionaries to typed buffers and back, through the export/import
round trip: every buffer kind, and every refusal with its exact text."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import orvane


def roundtrip(buf, flags=0):
    return orvane.tpimport(orvane.tpexport(buf, flags), flags)


@pytest.mark.parametrize("flags", [0, orvane.TPEX_STRING])
@pytest.mark.parametrize("buf, back", [
    ({"data": "HELLO"}, {"buftype": "STRING", "data": "HELLO"}),
    ({"buftype": "STRING", "data": "HELLO"}, {"buftype": "STRING", "data": "HELLO"}),
    ({"data": ""}, {"buftype": "STRING", "data": ""}),
    # copying stops at the first zero character
    ({"data": "A\x00B"}, {"buftype": "STRING", "data": "A"}),
    ({"data": "grüße € \U0001f600"}, {"buftype": "STRING", "data": "grüße € \U0001f600"}),
    ({"data": b"\x00\x01"}, {"buftype": "CARRAY", "data": b"\x00\x01"}),
    ({"buftype": "CARRAY", "data": b"\xff" * 3000},
     {"buftype": "CARRAY", "data": b"\xff" * 3000}),
    ({"buftype": "JSON", "data": '{"a": [1, 2]}'}, {"buftype": "JSON", "data": '{"a": [1, 2]}'}),
    # keys other than the four are ignored; buftype/subtype go through str()
    ({"data": "x", "other": 1, "subtype": 17}, {"buftype": "STRING", "data": "x"}),
])
def test_roundtrip(buf, back, flags):
    assert roundtrip(buf, flags) == back


def test_output_key_order():
    got = roundtrip({"data": b"x", "buftype": "CARRAY"})
    assert list(got) == ["buftype", "data"]


class Text(str):
    pass


class Raw(bytes):
    pass


class Fields(dict):
    pass


def test_subclasses_select_like_their_base():
    assert roundtrip({"data": Text("sub")}) == {"buftype": "STRING", "data": "sub"}
    assert roundtrip({"data": Raw(b"sub")}) == {"buftype": "CARRAY", "data": b"sub"}
    assert roundtrip(Fields(data="in a dict subclass")) == {
        "buftype": "STRING", "data": "in a dict subclass"}


def test_buftype_is_converted_with_str():
    class Name:
        def __str__(self):
            return "JSON"
    assert roundtrip({"buftype": Name(), "data": "[]"}) == {"buftype": "JSON", "data": "[]"}


@pytest.mark.parametrize("buf, text", [
    ([], "Unsupported buffer type"),
    ("not a dict", "Unsupported buffer type"),
    (None, "Unsupported buffer type"),
    ({"data": None}, "Unsupported buffer type"),
    ({"data": 5}, "Unsupported buffer type"),
    ({"data": bytearray(b"x")}, "Unsupported buffer type"),
    ({"data": ["list"]}, "Unsupported buffer type"),
    ({"buftype": "JSON"}, "String expected for JSON buftype, got: JSON"),
    ({"buftype": "JSON", "data": b"{}"}, "String expected for JSON buftype, got: JSON"),
    ({"buftype": "VIEW", "data": {}}, "subtype expected for VIEW buffer"),
    ({"buftype": "VIEW", "subtype": "", "data": {}}, "subtype expected for VIEW buffer"),
    ({"data": "HELLO", "buftype": "CARRAY"}, "For string data expected STRING buftype, got: CARRAY"),
    ({"data": "HELLO", "buftype": "UBF"}, "For string data expected STRING buftype, got: UBF"),
    ({"data": b"x", "buftype": "STRING"}, "For byte array data expected CARRAY buftype, got: STRING"),
    ({"data": {}, "buftype": "STRING"}, "For dict data expected UBF buftype, got: STRING"),
    ({"data": "x", "callinfo": 5}, "callinfo must be dictionary but is not!"),
    ({"data": "x", "callinfo": [("T_SHORT_FLD", 1)]}, "callinfo must be dictionary but is not!"),
    ({"callinfo": {"T_SHORT_FLD": 55}}, "callinfo cannot be set for NULL buffers"),
])
def test_refusals(buf, text):
    with pytest.raises(ValueError) as e:
        orvane.tpexport(buf)
    assert str(e.value) == text


def test_text_that_does_not_encode():
    with pytest.raises(UnicodeEncodeError):
        orvane.tpexport({"data": "lone \udc80 surrogate"})
    with pytest.raises(UnicodeEncodeError):
        orvane.tpexport({"buftype": "\udc80", "data": "x"})


def test_null_buffers():
    # {} and a non-JSON/VIEW buftype without data are NULL buffers, which
    # the middleware does not export
    for buf in ({}, {"buftype": "STRING"}, {"buftype": "UBF"}):
        with pytest.raises(orvane.AtmiException) as e:
            orvane.tpexport(buf)
        assert e.value.code == orvane.TPEINVAL


# ---- UBF and VIEW payloads, call info ----------------------------------------

def test_empty_ubf_is_not_null():
    assert roundtrip({"data": {}}) == {"buftype": "UBF", "data": {}}
    assert roundtrip({"buftype": "UBF", "data": {}}) == {"buftype": "UBF", "data": {}}


def test_ubf_roundtrip_with_growth():
    # about 40 KB of fields: the 1024-byte buffer doubles several times
    data = {"T_STRING_FLD": ["x" * 100] * 400, "T_LONG_FLD": list(range(50))}
    got = roundtrip({"data": data}, orvane.TPEX_STRING)
    assert got == {"buftype": "UBF", "data": data}


@pytest.mark.parametrize("buf", [
    {"data": "x", "callinfo": {"T_SHORT_FLD": 55}},
    {"data": b"\x01", "callinfo": {"T_STRING_FLD": ["a", "b"]}},
    {"data": {"T_LONG_FLD": 1}, "callinfo": {"T_SHORT_FLD": [1, 2]}},
    {"buftype": "JSON", "data": "{}", "callinfo": {}},
])
def test_callinfo_travels_with_the_buffer(buf):
    got = roundtrip(buf)
    want_ci = {k: v if isinstance(v, list) else [v] for k, v in buf["callinfo"].items()}
    assert got["callinfo"] == want_ci
    assert list(got)[-1] == "callinfo"
    assert got["data"] == (buf["data"] if not isinstance(buf["data"], dict)
                           else {k: [v] for k, v in buf["data"].items()})


def test_callinfo_errors_come_from_the_ubf_converter():
    with pytest.raises(orvane.UbfException) as e:
        orvane.tpexport({"data": "x", "callinfo": {"NO_SUCH_FIELD": 1}})
    assert e.value.code == orvane.BBADNAME


def test_buffers_are_freed_on_every_path():
    # 20000 rounds of 4 KB buffers built and then refused, exported, imported,
    # encrypted and pointed to from embedded buffers: a leak on any of these
    # paths would show as 80 MB or more.
    code = textwrap.dedent("""
        import orvane
        def rss():
            return int(open("/proc/self/statm").read().split()[1]) * 4096
        def rounds(n):
            for _ in range(n):
                try:
                    orvane.tpexport({"data": "x" * 4096, "callinfo": 5})
                except ValueError:
                    pass
                orvane.tpimport(orvane.tpexport({"data": b"y" * 4096}))
                try:
                    orvane.tpimport(b'{"buftype":"STRING","version":1,"data":5}')
                except orvane.AtmiException:
                    pass
                orvane.tpdecrypt(orvane.tpencrypt(b"z" * 4096))
                # embedded levels holding a pointed buffer, one of them refused
                orvane.tpexport({"data": {"T_UBF_FLD": {"T_UBF_FLD": {"T_PTR_FLD": {"data": "p" * 4096}}}}})
                try:
                    orvane.tpexport({"data": {"T_UBF_FLD": {"T_PTR_FLD": {"data": "q" * 4096}, "T_SHORT_FLD": 1e9}}})
                except orvane.UbfException:
                    pass
        rounds(2000)
        before = rss()
        rounds(20000)
        print(rss() - before)
    """)
    env = dict(os.environ, ORV_DEBUG="orv=1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert int(out.stdout) < 16 * 1024 * 1024


def test_nested_conversions_in_threads_end_cleanly():
    # the scratch buffers of embedded levels outlive the conversions: threads
    # that end and a process that exits must leave the heap sound
    code = textwrap.dedent("""
        import threading
        import orvane
        buf = {"data": {"T_UBF_FLD": {"T_UBF_FLD": {"T_LONG_FLD": 1, "T_PTR_FLD": {"data": "p"}}}}}
        def work():
            for _ in range(200):
                orvane.tpimport(orvane.tpexport(buf))
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        work()
        for t in threads:
            t.join()
        print("done")
    """)
    env = dict(os.environ, MALLOC_CHECK_="3", MALLOC_PERTURB_="165")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout) == (0, "done\n"), out.stderr[-2000:]


def test_ubf_buffer_doubles_from_1024(tmp_path):
    # one 5000-byte value: 1024 -> 2048 -> 4096 -> 8192, growing only when the
    # buffer library reports it full, by doubling
    log = tmp_path / "trace.log"
    code = textwrap.dedent("""
        import orvane
        buf = {"data": {"T_CARRAY_FLD": b"x" * 5000, "T_SHORT_FLD": 1}}
        assert orvane.tpimport(orvane.tpexport(buf))["data"]["T_CARRAY_FLD"] == [b"x" * 5000]
    """)
    env = dict(os.environ, ORV_DEBUG=f"orv=5 file={log}")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    sizes = re.findall(r"Buffer grown to (\d+) bytes", log.read_text())
    assert sizes == ["2048", "4096", "8192"]


VIEW_BUF = {"buftype": "VIEW", "subtype": "UBTESTVIEW2",
            "data": {"tshort1": 5, "tstring1": "HELLO VIEW",
                     "tcarray1": [b"\x00\x00", b"\x01\x01"]}}


@pytest.mark.parametrize("flags", [0, orvane.TPEX_STRING])
def test_view_roundtrip(flags):
    got = roundtrip(VIEW_BUF, flags)
    assert list(got) == ["buftype", "subtype", "data"]
    assert got == {"buftype": "VIEW", "subtype": "UBTESTVIEW2",
                   "data": {"tshort1": [5], "tstring1": ["HELLO VIEW"],
                            "tcarray1": [b"\x00\x00", b"\x01\x01"]}}
    # a VIEW without data is the view's NULL record, not a NULL buffer
    assert roundtrip({"buftype": "VIEW", "subtype": "UBTESTVIEW2"}) == {
        "buftype": "VIEW", "subtype": "UBTESTVIEW2", "data": {}}


def test_unknown_view():
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpexport({"buftype": "VIEW", "subtype": "NOSUCHVIEW", "data": {}})
    assert e.value.code == orvane.TPENOENT
