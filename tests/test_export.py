"""tpexport/tpimport: the two output forms, the flag rules, refused input,
and buffers whose export form is larger than the first output area."""

import base64
import json

import pytest

import orvane

TPEX_NOCHANGE = 0x40  # the middleware's value; not a module constant


def test_bytes_form_is_the_json_text_without_terminator():
    out = orvane.tpexport({"data": "HELLO"})
    assert type(out) is bytes
    assert out.endswith(b"}")
    form = json.loads(out)
    assert form["buftype"] == "STRING" and form["data"] == "HELLO" and "version" in form


def test_string_form_is_base64_of_the_bytes_form():
    buf = {"data": b"\x00\x01\x02"}
    text = orvane.tpexport(buf, orvane.TPEX_STRING)
    assert type(text) is str
    assert base64.b64decode(text, validate=True) == orvane.tpexport(buf)


def test_import_takes_str_or_bytes():
    buf = {"data": "HELLO"}
    raw = orvane.tpexport(buf)
    want = {"buftype": "STRING", "data": "HELLO"}
    assert orvane.tpimport(raw) == want
    assert orvane.tpimport(raw.decode()) == want
    assert orvane.tpimport(orvane.tpexport(buf, orvane.TPEX_STRING).encode(),
                           orvane.TPEX_STRING) == want


def test_imported_carray_has_its_own_length():
    # the imported buffer is read with its own length, not the input's
    for data in (b"", b"ab", b"\x00" * 7, bytes(range(256))):
        assert orvane.tpimport(orvane.tpexport({"data": data})) == {
            "buftype": "CARRAY", "data": data}


@pytest.mark.parametrize("flags", [0, orvane.TPEX_STRING])
def test_export_larger_than_the_first_area(flags):
    # every control character becomes a six-byte JSON escape: the form is
    # about three times the 2 * length + 512 bytes first offered
    text = "\x01\x02\x1f" * 2000
    out = orvane.tpexport({"data": text}, flags)
    assert len(out) > 2 * (len(text) + 1) + 512
    assert orvane.tpimport(out, flags) == {"buftype": "STRING", "data": text}


@pytest.mark.parametrize("istr, flags", [
    (b"", 0),
    (b"not json at all", 0),
    (b"[1, 2, 3]", 0),
    (b'{"buftype":"NOSUCHTYPE","version":1,"data":"x"}', 0),
    (b'{"buftype":"STRING","version":999,"data":"x"}', 0),
    (b'{"buftype":"STRING","version":1,"data":5}', 0),
    (b'{"buftype":"CARRAY","version":1,"data":"@@not base64@@"}', 0),
    ("!!! not base64 !!!", orvane.TPEX_STRING),
])
def test_import_refuses_malformed_input(istr, flags):
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpimport(istr, flags)
    assert e.value.code == orvane.TPEINVAL


def test_forms_and_flags_must_match():
    buf = {"data": "HELLO"}
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpimport(orvane.tpexport(buf, orvane.TPEX_STRING), 0)
    assert e.value.code == orvane.TPEINVAL
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpimport(orvane.tpexport(buf), orvane.TPEX_STRING)
    assert e.value.code == orvane.TPEINVAL


def test_nochange_keeps_the_ubf_type():
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpimport(orvane.tpexport({"data": "x"}), TPEX_NOCHANGE)
    assert e.value.code == orvane.TPEOTYPE


def test_argument_types():
    with pytest.raises(TypeError):
        orvane.tpimport(5)
    with pytest.raises(TypeError):
        orvane.tpexport({"data": "x"}, "flags")
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpexport({"data": "x"}, 0x1000)
    assert e.value.code == orvane.TPEINVAL
