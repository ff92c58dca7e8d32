"""Load: eight client processes holding conversations with one server of
four dispatch threads, and deferred replies answered by another thread and
another server process; every message checked against its own."""
import pytest

CLIENTS = 8
TURNS = 600          # bursts of 1 to 4 messages each way: thousands of messages
DEFERRED_CALLS = 300


def _stream(cid, turns):
    """One conversation of `turns` bursts; returns what went wrong."""
    import orvane as o
    problems = []
    cd = o.tpconnect("STREAM", {"data": {"T_STRING_FLD": "start"}}, o.TPSENDONLY)
    sent = back = 0
    for t in range(turns):
        burst = t % 4 + 1
        tags = []
        for j in range(burst):
            tag = (cid << 40) | sent
            sent += 1
            tags.append(tag)
            r = o.tpsend(cd, {"data": {"T_LONG_FLD": tag, "T_STRING_FLD": "%d:%d" % (cid, tag)}},
                         o.TPRECVONLY if j == burst - 1 else 0)
            if r.revent:
                return {"sent": sent, "back": back, "problems": ["send event %d" % r.revent]}
        for j, tag in enumerate(tags):
            r = o.tprecv(cd)
            back += 1
            want_event = o.TPEV_SENDONLY if j == burst - 1 else 0
            fields = r.data["data"]
            if (r.revent != want_event or fields.get("T_LONG_FLD") != [tag]
                    or fields.get("T_LONG_2_FLD") != [back]
                    or fields.get("T_STRING_FLD") != ["%d:%d" % (cid, tag)]):
                problems.append((t, j, r.revent, fields.get("T_LONG_FLD"), fields.get("T_LONG_2_FLD")))
                if len(problems) > 10:
                    return {"sent": sent, "back": back, "problems": problems}
    o.tpsend(cd, {"data": {"T_STRING_FLD": "bye"}}, o.TPRECVONLY)
    end = o.tprecv(cd)
    if (end.revent, end.tpurcode) != (o.TPEV_SVCSUCC, back):
        problems.append(("end", end.revent, end.tpurcode))
    return {"sent": sent, "back": back, "problems": problems}


def test_eight_conversations_with_four_dispatch_threads(start_server, private_rundir, run_clients):
    start_server("conv_server.py", services=["STREAM"], rundir=private_rundir,
                 env={"ORV_THREADS": "4"})
    results = run_clients(_stream, [(cid, TURNS) for cid in range(CLIENTS)],
                          env={"ORV_RUNDIR": str(private_rundir)}, timeout=300)
    for cid, r in enumerate(results):
        assert r["problems"] == [], (cid, r)
        assert r["sent"] == r["back"] == sum(t % 4 + 1 for t in range(TURNS))


def _deferred(cid, count):
    import orvane as o
    wrong = []
    for i in range(count):
        svc = "DEFERT" if i % 2 else "DEFERP"
        tag = (cid << 32) | i
        tperrno, _, reply = o.tpcall(svc, {"data": {"T_LONG_FLD": tag, "T_SHORT_FLD": i % 3 == 0}})
        if tperrno != 0 or reply["data"].get("T_LONG_FLD") != [tag]:
            wrong.append((i, tperrno, reply["data"].get("T_LONG_FLD")))
    return wrong


def test_deferred_replies_under_load_reach_their_callers(start_server, private_rundir, run_clients):
    start_server("deferred_server.py", services=["DEFERT", "DEFERP", "ECHO"], rundir=private_rundir,
                 env={"ORV_THREADS": "4"})
    start_server("deferred_server.py", services=["FINISH"], rundir=private_rundir,
                 env={"ROLE": "finisher"})
    results = run_clients(_deferred, [(cid, DEFERRED_CALLS) for cid in range(CLIENTS)],
                          env={"ORV_RUNDIR": str(private_rundir)}, timeout=300)
    assert results == [[]] * CLIENTS
