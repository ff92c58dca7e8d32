"""The reason of a refusal travels with the exception: its text is the
error's generic text followed by what exactly was wrong, for the error the
call itself ran into and never for an earlier one."""

import pytest

import orvane


def _text_of(call):
    with pytest.raises(Exception) as exc:
        call()
    e = exc.value
    assert str(e) == e.args[0]
    return type(e), e.code, str(e)


def _tampered():
    enc = bytearray(orvane.tpencrypt(b"the secret"))
    enc[-1] ^= 1
    return orvane.tpdecrypt(bytes(enc))


@pytest.mark.parametrize("call, family, code, generic, reason", [
    (lambda: orvane.tpcall("NOBODY_HERE", {"data": "x"}), orvane.AtmiException,
     orvane.TPENOENT, "TPENOENT: no such service, entry or type",
     "service [NOBODY_HERE] is not advertised"),
    (_tampered, orvane.AtmiException, orvane.TPEINVAL, "TPEINVAL: invalid argument",
     "tpdecrypt: the data was altered, cut short or encrypted with another key"),
    (lambda: orvane.Bfldid("NO_SUCH_FLD"), orvane.UbfException, orvane.BBADNAME,
     "Field name not found in the field tables", "NO_SUCH_FLD"),
    (lambda: orvane.tplogconfig(orvane.LOG_FACILITY_ORV, -1, "bogus=1", "", ""),
     orvane.OrvstdException, orvane.NEFORMAT, "Invalid format", "unknown key [bogus]"),
], ids=["xatmi-call", "xatmi-local", "ubf", "orvstd"])
def test_exception_text_carries_the_reason(call, family, code, generic, reason):
    kind, got_code, text = _text_of(call)
    assert (kind, got_code) == (family, code)
    assert text.startswith(generic + ": ") and reason in text, text


def test_reason_belongs_to_its_own_error():
    _text_of(_tampered)
    # the next error, of another code and then of the same code, says its own reason
    _, _, text = _text_of(lambda: orvane.tpcall("FIRST_MISSING", {"data": "x"}))
    assert "FIRST_MISSING" in text and "tpdecrypt" not in text
    _, _, text = _text_of(lambda: orvane.tpcall("SECOND_MISSING", {"data": "x"}))
    assert "SECOND_MISSING" in text and "FIRST_MISSING" not in text


def test_time_out_names_the_service_and_the_wait(start_server):
    start_server("slow_server.py", services=["SLOW"])
    tout = orvane.tptoutget()
    orvane.tptoutset(1)
    try:
        _, code, text = _text_of(lambda: orvane.tpcall("SLOW", {"data": {"T_DOUBLE_FLD": 3.0}}))
        assert code == orvane.TPETIME
        assert text.startswith("TPETIME: time-out: tpcall: no reply from [SLOW]") and " 1.0 s" in text, text
        cd = orvane.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 3.0}})
        _, code, text = _text_of(lambda: orvane.tpgetrply(cd))
        assert code == orvane.TPETIME and "tpgetrply: no reply from [SLOW] (cd %d)" % cd in text, text
    finally:
        orvane.tptoutset(tout)


def _encrypt_with_bad_key():
    try:
        orvane.tpencrypt(b"x")
    except orvane.AtmiException as e:
        return e.code, str(e)


def test_setting_error_reaches_the_caller(run_clients):
    [(code, text)] = run_clients(_encrypt_with_bad_key, [()], env={"ORV_CRYPTKEY": "abc"})
    assert code == orvane.TPEINVAL and text.endswith(": ORV_CRYPTKEY must be 64 hex digits"), text
