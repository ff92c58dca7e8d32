"""Deferred replies: a service captures its request's context and goes on;
another thread of its server, or another server process, restores it and
answers the original caller. Bad or spent contexts are refused."""
import os
import time

import pytest

import orvane as o
from orvane import AtmiException

SERVER = "deferred_server.py"
SERVICES = ["DEFERT", "DEFERP", "DEFERNONE", "BADCTX", "LATE", "ECHO"]


@pytest.fixture(scope="module")
def servers(start_module_server):
    main = start_module_server(SERVER, services=SERVICES, env={"ORV_THREADS": "4"})
    finisher = start_module_server(SERVER, services=["FINISH"], env={"ROLE": "finisher"})
    return main, finisher


def error_code(fn, *args):
    with pytest.raises(AtmiException) as exc:
        fn(*args)
    return exc.value.code


@pytest.mark.parametrize("svc, answered_by", [
    ("DEFERT", "main"),        # a worker thread of the same server
    ("DEFERP", "finisher"),    # another server process
])
@pytest.mark.parametrize("forward", [0, 1])
def test_deferred_reply_reaches_the_caller(servers, svc, answered_by, forward):
    main, finisher = servers
    want = {"main": main.pid, "finisher": finisher.pid}[answered_by]
    tperrno, _, reply = o.tpcall(svc, {"data": {"T_STRING_FLD": "tag-%s-%d" % (svc, forward),
                                                "T_SHORT_FLD": forward}})
    assert tperrno == 0
    fields = reply["data"]
    assert fields["T_STRING_FLD"] == ["tag-%s-%d" % (svc, forward)]
    # a forward is answered by ECHO, which the main server provides
    assert fields["T_LONG_2_FLD"] == [main.pid if forward else want]
    assert "T_CARRAY_FLD" not in fields


def test_async_deferred_calls_each_get_their_own_answer(servers):
    cds = {o.tpacall("DEFERT" if i % 2 else "DEFERP", {"data": {"T_LONG_FLD": i}}): i
           for i in range(40)}
    for _ in cds:
        tperrno, _, reply, cd = o.tpgetrply(0, o.TPGETANY)
        assert tperrno == 0 and reply["data"]["T_LONG_FLD"] == [cds[cd]]


def test_bad_and_spent_contexts_are_refused(servers):
    codes = o.tpcall("BADCTX", {"data": {}}).data["data"]["T_LONG_FLD"]
    assert codes == [o.TPEINVAL] * 4
    # BADCTX answered through its restored context, so the reply may reach us
    # before its thread has tried that context once more: wait for the try.
    deadline = time.monotonic() + 3
    late = [-1]
    while late[-1] == -1 and time.monotonic() < deadline:
        late = o.tpcall("LATE", {"data": {}}).data["data"]["T_LONG_FLD"]
        time.sleep(0.02)
    assert late[-1] == o.TPEPROTO


def test_unanswered_request_ends_at_the_callers_timeout(servers):
    o.tpsblktime(1, o.TPBLK_NEXT)
    t0 = time.monotonic()
    assert error_code(o.tpcall, "DEFERNONE", {"data": {}}) == o.TPETIME
    assert 0.8 <= time.monotonic() - t0 < 2.0


def test_restore_after_the_callers_deadline_is_refused(servers):
    o.tpsblktime(1, o.TPBLK_NEXT)
    assert error_code(o.tpcall, "DEFERT", {"data": {"T_DOUBLE_FLD": 1.5}}) == o.TPETIME
    deadline = time.monotonic() + 3
    late = []
    while time.monotonic() < deadline:
        late = o.tpcall("LATE", {"data": {}}).data["data"]["T_LONG_FLD"]
        if late[-1] == o.TPETIME:
            break
        time.sleep(0.1)
    assert late[-1] == o.TPETIME


def test_context_record_and_refusals_outside_a_server():
    raw = b"\x00\x01"
    ctx = o.PyTpSrvCtxtData(raw)
    assert ctx.pyctxt is raw
    with pytest.raises(AttributeError):
        ctx.pyctxt = b"x"
    with pytest.raises(TypeError):
        o.PyTpSrvCtxtData("text")
    assert error_code(o.tpsrvgetctxdata) == o.TPEPROTO
    assert error_code(o.tpsrvsetctxdata, ctx) == o.TPEPROTO
