"""Service calls between real processes: typed buffers crossing intact,
service failures, forwarding, asynchronous calls."""
import os

import pytest

import orvane
from orvane import AtmiException


@pytest.fixture(scope="module", autouse=True)
def servers(start_module_server):
    echo = start_module_server("echo_server.py", services=["ECHO", "ECHOPID"])
    fail = start_module_server("fail_server.py", services=["FAIL", "RAISE", "NOREPLY"])
    fwd = start_module_server("forward_server.py", services=["FWD"])
    return {"echo": echo, "fail": fail, "fwd": fwd}


BIG = bytes(range(256)) * (4 * 4096)  # 4 MiB: many socket buffers' worth
# Large messages are received into blocks of their own from 64 KiB of wire
# form on (20 bytes of it head a text or byte array): sizes on both sides.
INPLACE = (64 << 10) - 20
BIG_TEXT = "".join(chr(32 + i % 95) for i in range((1 << 20) + 3))

ECHO_CASES = [
    pytest.param({}, {"buftype": "NULL"}, id="null"),
    pytest.param({"data": {}}, {"buftype": "UBF", "data": {}}, id="ubf-empty"),
    pytest.param(
        {"data": {"T_SHORT_FLD": [1, -2], "T_LONG_FLD": 2**40, "T_CHAR_FLD": ["X", 0],
                  "T_FLOAT_FLD": 1000.99, "T_DOUBLE_FLD": 1000111.99,
                  "T_STRING_FLD": ["", "héllo"], "T_CARRAY_FLD": b"\x00\xff\x00"}},
        {"buftype": "UBF",
         "data": {"T_SHORT_FLD": [1, -2], "T_LONG_FLD": [2**40], "T_CHAR_FLD": ["X", b"\x00"],
                  "T_FLOAT_FLD": [1000.989990234375], "T_DOUBLE_FLD": [1000111.99],
                  "T_STRING_FLD": ["", "héllo"], "T_CARRAY_FLD": [b"\x00\xff\x00"]}},
        id="ubf-every-type"),
    pytest.param(
        {"data": {"T_UBF_FLD": {"T_SHORT_FLD": 99, "T_UBF_FLD": {"T_LONG_2_FLD": 1000091}},
                  "T_PTR_FLD": {"data": "HELLO WORLD"},
                  "T_VIEW_FLD": [{}, {"vname": "UBTESTVIEW2", "data": {"tshort1": 5}}]}},
        None, id="ubf-nested"),
    pytest.param({"data": "text with ünïcode"},
                 {"buftype": "STRING", "data": "text with ünïcode"}, id="string"),
    pytest.param({"data": b"\x00\x01\x02"}, {"buftype": "CARRAY", "data": b"\x00\x01\x02"},
                 id="carray"),
    pytest.param({"data": BIG}, {"buftype": "CARRAY", "data": BIG}, id="carray-4MiB"),
    pytest.param({"data": b"\x07" * (INPLACE - 1)}, {"buftype": "CARRAY", "data": b"\x07" * (INPLACE - 1)},
                 id="carray-below-inplace"),
    pytest.param({"data": b"\x07" * INPLACE}, {"buftype": "CARRAY", "data": b"\x07" * INPLACE},
                 id="carray-inplace"),
    pytest.param({"data": "a" * (INPLACE - 1)}, {"buftype": "STRING", "data": "a" * (INPLACE - 1)},
                 id="string-inplace"),
    pytest.param({"data": BIG_TEXT}, {"buftype": "STRING", "data": BIG_TEXT}, id="string-1MiB"),
    pytest.param({"data": "ünï" * 200000}, {"buftype": "STRING", "data": "ünï" * 200000},
                 id="string-large-utf8"),
    pytest.param({"data": BIG_TEXT + "\0cut here"}, {"buftype": "STRING", "data": BIG_TEXT},
                 id="string-large-ends-at-nul"),
    pytest.param({"data": BIG_TEXT, "callinfo": {"T_STRING_FLD": "ci", "T_SHORT_FLD": 7}},
                 {"buftype": "STRING", "data": BIG_TEXT,
                  "callinfo": {"T_STRING_FLD": ["ci"], "T_SHORT_FLD": [7]}},
                 id="string-1MiB-with-callinfo"),
    pytest.param({"buftype": "JSON", "data": '{"a": "' + "j" * (1 << 20) + '"}'},
                 {"buftype": "JSON", "data": '{"a": "' + "j" * (1 << 20) + '"}'}, id="json-1MiB"),
    pytest.param({"buftype": "JSON", "data": '{"a": [1, 2]}'},
                 {"buftype": "JSON", "data": '{"a": [1, 2]}'}, id="json"),
    pytest.param({"buftype": "VIEW", "subtype": "UBTESTVIEW2",
                  "data": {"tshort1": 5, "tstring1": "abc", "tshortarr": [1, 2]}},
                 None, id="view"),
    pytest.param({"data": "x", "callinfo": {"T_SHORT_FLD": 55}},
                 {"buftype": "STRING", "data": "x", "callinfo": {"T_SHORT_FLD": [55]}},
                 id="string-with-callinfo"),
]


@pytest.mark.parametrize("request_buf, expected", ECHO_CASES)
def test_echo_crosses_processes_intact(request_buf, expected):
    tperrno, tpurcode, reply = orvane.tpcall("ECHO", request_buf)
    assert (tperrno, tpurcode) == (0, 0)
    if expected is not None:
        assert reply == expected
        return
    # Cases whose full decoded form belongs to the conversion tests: check
    # what the trip across processes could break.
    if reply["buftype"] == "VIEW":
        assert reply["subtype"] == "UBTESTVIEW2"
        assert reply["data"]["tshort1"] == [5]
        assert reply["data"]["tstring1"] == ["abc"]
        assert reply["data"]["tshortarr"][:2] == [1, 2]
    else:
        data = reply["data"]
        inner = data["T_UBF_FLD"][0]
        assert inner["T_SHORT_FLD"] == [99]
        assert inner["T_UBF_FLD"] == [{"T_LONG_2_FLD": [1000091]}]
        assert data["T_PTR_FLD"] == [{"buftype": "STRING", "data": "HELLO WORLD"}]
        assert data["T_VIEW_FLD"][0] == {}
        assert data["T_VIEW_FLD"][1]["vname"] == "UBTESTVIEW2"
        assert data["T_VIEW_FLD"][1]["data"]["tshort1"] == [5]


def test_tpfail_returns_service_buffer_and_code():
    tperrno, tpurcode, reply = orvane.tpcall("FAIL", {"data": {"T_LONG_FLD": 17}})
    assert (tperrno, tpurcode) == (orvane.TPESVCFAIL, 17)
    assert reply["data"] == {"T_STRING_FLD": ["failed as asked"]}

    cd = orvane.tpacall("FAIL", {"data": {"T_LONG_FLD": 18}})
    tperrno, tpurcode, reply, got_cd = orvane.tpgetrply(cd)
    assert (tperrno, tpurcode, got_cd) == (orvane.TPESVCFAIL, 18, cd)
    assert reply["data"] == {"T_STRING_FLD": ["failed as asked"]}


@pytest.mark.parametrize("svc", ["RAISE", "NOREPLY"])
def test_broken_service_gives_svcerr_and_server_goes_on(svc, servers):
    with pytest.raises(AtmiException) as exc:
        orvane.tpcall(svc, {"data": {}})
    assert exc.value.code == orvane.TPESVCERR
    assert orvane.tpcall("FAIL", {"data": {"T_LONG_FLD": 1}}).tperrno == orvane.TPESVCFAIL
    assert servers["fail"].alive()


def test_exception_text_reaches_user_log():
    with pytest.raises(AtmiException):
        orvane.tpcall("RAISE", {"data": {}})
    ulog = os.environ["ORV_ULOG"]
    texts = [open(os.path.join(ulog, f), errors="replace").read()
             for f in os.listdir(ulog) if f.startswith("ULOG.")]
    assert any("service failed on purpose" in t for t in texts)


def test_unknown_service_is_noent_at_once():
    with pytest.raises(AtmiException) as exc:
        orvane.tpcall("NOBODY_HERE", {"data": {}})
    assert exc.value.code == orvane.TPENOENT


def test_forward_answers_original_caller(servers):
    tperrno, _, reply = orvane.tpcall("FWD", {"data": {"T_STRING_FLD": "req"}})
    assert tperrno == 0
    assert reply["data"] == {"T_STRING_FLD": ["req"], "T_STRING_2_FLD": ["forwarded"]}


def test_async_calls_match_their_replies():
    cds = {orvane.tpacall("ECHO", {"data": {"T_LONG_FLD": i}}): i for i in range(20)}
    assert len(cds) == 20 and 0 not in cds
    # collected in reverse order of sending, by descriptor
    for cd in sorted(cds, reverse=True):
        _, _, reply, got = orvane.tpgetrply(cd)
        assert got == cd and reply["data"]["T_LONG_FLD"] == [cds[cd]]
    # collected as they come
    cds = {orvane.tpacall("ECHO", {"data": {"T_LONG_FLD": i}}): i for i in range(20)}
    seen = {}
    for _ in cds:
        _, _, reply, got = orvane.tpgetrply(0, orvane.TPGETANY)
        seen[got] = reply["data"]["T_LONG_FLD"][0]
    assert seen == cds
    with pytest.raises(AtmiException) as exc:
        orvane.tpgetrply(max(cds))
    assert exc.value.code == orvane.TPEBADDESC


def test_noreply_call_is_served_and_leaves_nothing_outstanding(servers):
    assert orvane.tpacall("ECHO", {"data": {"T_LONG_FLD": 1}}, orvane.TPNOREPLY) == 0
    with pytest.raises(AtmiException) as exc:
        orvane.tpgetrply(0, orvane.TPGETANY | orvane.TPNOBLOCK)
    assert exc.value.code in (orvane.TPEBADDESC, orvane.TPEBLOCK, orvane.TPEPROTO)
    assert orvane.tpcall("ECHO", {"data": {"T_LONG_FLD": 2}}).data["data"]["T_LONG_FLD"] == [2]


def test_cancelled_reply_is_dropped():
    cd = orvane.tpacall("ECHO", {"data": {"T_LONG_FLD": 1}})
    orvane.tpcancel(cd)
    with pytest.raises(AtmiException) as exc:
        orvane.tpgetrply(cd)
    assert exc.value.code == orvane.TPEBADDESC
    assert orvane.tpcall("ECHO", {"data": {"T_LONG_FLD": 2}}).data["data"]["T_LONG_FLD"] == [2]
