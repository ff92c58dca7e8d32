"""Conversations between a Python client and a Python conversational server:
the events each way a service can end, control moving with TPRECVONLY, and
the refusals (protocol, descriptors, flags, time-outs). The ends that come
from outside are in test_conv_failure.py."""
import time

import pytest

import orvane as o
from orvane import AtmiException

SERVER = "conv_server.py"
SERVICES = ["TALK", "PING", "EVENTS", "ECHO"]


def talk(what, flags, **fields):
    return o.tpconnect("TALK", {"data": {"T_STRING_FLD": what, **fields}}, flags)


def recv_until_event(cd):
    """Every tprecv result up to and including the first event."""
    out = []
    while True:
        r = o.tprecv(cd)
        out.append(r)
        if r.revent:
            return out


def error_code(fn, *args):
    with pytest.raises(AtmiException) as exc:
        fn(*args)
    return exc.value.code


def events_seen():
    return o.tpcall("EVENTS", {"data": {}}).data["data"].get("T_LONG_FLD", [])


# Both ways a server serves a conversation: on its main thread, which then
# reads the endpoint itself, and on dispatch threads fed by the main loop.
@pytest.fixture(scope="module", params=["1", "4"], ids=["main-thread", "dispatch-threads"])
def conv_server(request, start_module_server):
    return start_module_server(SERVER, services=SERVICES, env={"ORV_THREADS": request.param})


@pytest.mark.parametrize("what, revent, urcode, last", [
    ("succ", o.TPEV_SVCSUCC, 7, {"T_STRING_FLD": ["bye"]}),
    ("fail", o.TPEV_SVCFAIL, 8, {"T_STRING_FLD": ["bye"]}),
])
def test_service_return_reaches_the_originator(conv_server, what, revent, urcode, last):
    cd = talk(what, o.TPRECVONLY)
    first, end = recv_until_event(cd)
    assert (first.tperrno, first.revent) == (0, 0)
    fields = first.data["data"]
    assert fields["T_STRING_FLD"] == ["hello"]
    # the service's side: TPCONV and the side it started in, its own cd
    assert fields["T_LONG_FLD"] == [o.TPCONV | o.TPSENDONLY]
    assert fields["T_LONG_2_FLD"][0] > 0
    assert tuple(end)[:3] == (o.TPEEVENT, urcode, revent)
    assert end.data["data"] == last
    # the event ended it: the descriptor is free again
    assert error_code(o.tprecv, cd) == o.TPEBADDESC


@pytest.mark.parametrize("what, flags, revent", [
    ("raise", o.TPRECVONLY, o.TPEV_SVCERR),
    ("noreturn", o.TPRECVONLY, o.TPEV_SVCERR),
    ("forward", o.TPRECVONLY, o.TPEV_SVCERR),
    ("discon", o.TPRECVONLY, o.TPEV_DISCONIMM),
])
def test_service_failures_and_disconnect_are_events(conv_server, what, flags, revent):
    cd = talk(what, flags)
    (end,) = recv_until_event(cd)
    assert (end.tperrno, end.revent) == (o.TPEEVENT, revent)
    assert error_code(o.tpdiscon, cd) == o.TPEBADDESC


def test_return_without_control_is_svcerr_at_the_next_send(conv_server):
    cd = talk("nocontrol", o.TPSENDONLY)
    deadline = time.monotonic() + 5
    while True:
        r = o.tpsend(cd, {"data": {"T_STRING_FLD": "x"}})
        if r.revent or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert tuple(r) == (o.TPEEVENT, 0, o.TPEV_SVCERR)


def test_ping_pong_moves_control_and_keeps_every_message(conv_server):
    cd = o.tpconnect("PING", {"data": {"T_STRING_FLD": "start"}}, o.TPSENDONLY)
    turns = 300
    for i in range(turns):
        blob = bytes([i % 256]) * (i * 37 % 5000)
        sent = o.tpsend(cd, {"data": {"T_LONG_FLD": i, "T_CARRAY_FLD": blob}}, o.TPRECVONLY)
        assert (sent.tperrno, sent.revent) == (0, 0)
        r = o.tprecv(cd)
        assert (r.tperrno, r.revent) == (o.TPEEVENT, o.TPEV_SENDONLY)
        assert r.data["data"]["T_LONG_FLD"] == [i]
        assert r.data["data"]["T_LONG_2_FLD"] == [i + 1]
        assert r.data["data"].get("T_CARRAY_FLD", [b""]) == [blob]
    o.tpsend(cd, {"data": {"T_STRING_FLD": "bye"}}, o.TPRECVONLY)
    end = o.tprecv(cd)
    assert tuple(end)[:3] == (o.TPEEVENT, turns + 1, o.TPEV_SVCSUCC)
    assert end.data["data"]["T_STRING_FLD"] == ["done"]


def test_protocol_and_descriptor_refusals(conv_server):
    cd = o.tpconnect("PING", {"data": {"T_STRING_FLD": "start"}}, o.TPSENDONLY)
    try:
        assert error_code(o.tprecv, cd) == o.TPEPROTO  # this side sends
        o.tpsend(cd, {"data": {"T_LONG_FLD": 1}}, o.TPRECVONLY)
        # control went over: sending now is a protocol error
        assert error_code(o.tpsend, cd, {"data": {"T_LONG_FLD": 2}}) == o.TPEPROTO
        r = o.tprecv(cd)
        assert r.revent == o.TPEV_SENDONLY
        # a conversation's descriptor is not a call's, nor the reverse
        assert error_code(o.tpgetrply, cd) == o.TPEPROTO
        acd = o.tpacall("ECHO", {"data": {"T_LONG_FLD": 1}})
        assert error_code(o.tpsend, acd, {"data": {}}) == o.TPEPROTO
        assert error_code(o.tprecv, acd) == o.TPEPROTO
    finally:
        o.tpdiscon(cd)
    # a server without dispatch threads takes the call once the conversation is over
    assert o.tpgetrply(acd).data["data"]["T_LONG_FLD"] == [1]
    for bad in (cd, 0, -1, 99999):
        assert error_code(o.tpsend, bad, {"data": {}}) == o.TPEBADDESC
        assert error_code(o.tprecv, bad) == o.TPEBADDESC
    assert error_code(o.tpdiscon) == o.TPEBADDESC


@pytest.mark.parametrize("svc, flags, code", [
    ("TALK", 0, o.TPEINVAL),                             # neither side
    ("TALK", o.TPSENDONLY | o.TPRECVONLY, o.TPEINVAL),   # both
    ("TALK", o.TPSENDONLY | o.TPNOREPLY, o.TPEINVAL),    # not a connect flag
    ("NOSUCHCONV", o.TPSENDONLY, o.TPENOENT),
    ("bad/name", o.TPSENDONLY, o.TPEINVAL),
])
def test_connect_refusals(conv_server, svc, flags, code):
    assert error_code(o.tpconnect, svc, {"data": {"T_STRING_FLD": "succ"}}, flags) == code


def test_receive_times_out_and_the_conversation_goes_on(conv_server):
    cd = talk("hold", o.TPRECVONLY, T_DOUBLE_FLD=2.0)
    o.tpsblktime(1, o.TPBLK_NEXT)
    t0 = time.monotonic()
    assert error_code(o.tprecv, cd) == o.TPETIME
    assert 0.8 <= time.monotonic() - t0 < 1.8
    assert error_code(o.tprecv, cd, o.TPNOBLOCK) == o.TPEBLOCK
    # the descriptor stays: the service's end is still seen
    (end,) = recv_until_event(cd)
    assert end.revent == o.TPEV_SVCSUCC
