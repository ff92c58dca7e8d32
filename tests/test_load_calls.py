"""Load: eight client processes against two server processes, every reply
checked against its own request; the servers' memory stays flat."""
import collections

import pytest

CLIENTS = 8
WARMUP_CALLS = 500
CALLS = 4000
WINDOW = 8            # asynchronous calls outstanding at once
RSS_GROWTH_MAX = 8 << 20


def _tagged_calls(cid, count):
    """Half synchronous calls, half windows of asynchronous ones collected
    with TPGETANY; returns what it found, for the parent to judge."""
    import orvane

    def request(i):
        tag = (cid << 32) | i
        return tag, {"data": {"T_LONG_FLD": tag,
                              "T_STRING_FLD": f"{cid}:{i}:" + "p" * (i % 97)}}

    def check(tag, tperrno, reply):
        data = reply["data"]
        if tperrno != 0 or data.get("T_LONG_FLD") != [tag] or \
                data.get("T_STRING_FLD", [""])[0].split(":")[:2] != [str(cid), str(tag & 0xffffffff)]:
            wrong.append((tag, data.get("T_LONG_FLD")))
        seen[tag] += 1
        by_server[data["T_LONG_2_FLD"][0]] += 1

    seen = collections.Counter()
    by_server = collections.Counter()
    wrong = []
    i = 0
    while i < count:
        if (i // WINDOW) % 2 == 0:
            for _ in range(min(WINDOW, count - i)):
                tag, buf = request(i)
                tperrno, _, reply = orvane.tpcall("ECHOPID", buf)
                check(tag, tperrno, reply)
                i += 1
        else:
            outstanding = {}
            for _ in range(min(WINDOW, count - i)):
                tag, buf = request(i)
                outstanding[orvane.tpacall("ECHOPID", buf)] = tag
                i += 1
            for _ in range(len(outstanding)):
                tperrno, _, reply, cd = orvane.tpgetrply(0, orvane.TPGETANY)
                check(outstanding.pop(cd), tperrno, reply)
    return {"sent": count, "received": sum(seen.values()),
            "doubled": sum(1 for n in seen.values() if n > 1),
            "missing": count - len(seen), "wrong": wrong[:10],
            "by_server": dict(by_server)}


def _rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for pid {pid}")


def _round(run_clients, rundir, calls):
    results = run_clients(_tagged_calls, [(cid, calls) for cid in range(CLIENTS)],
                          env={"ORV_RUNDIR": str(rundir)}, timeout=300)
    for cid, r in enumerate(results):
        assert (r["received"], r["doubled"], r["missing"], r["wrong"]) == \
            (calls, 0, 0, []), f"client {cid}: {r}"
    total = collections.Counter()
    for r in results:
        total.update(r["by_server"])
    return total


@pytest.mark.parametrize("threads", [1, 4], ids=["main-thread", "4-dispatch-threads"])
def test_eight_clients_two_servers_every_reply_its_own(start_server, private_rundir, run_clients,
                                                         threads):
    servers = [start_server("echo_server.py", services=["ECHOPID"], rundir=private_rundir,
                            env={"ORV_THREADS": str(threads)})
               for _ in range(2)]
    pids = {s.pid for s in servers}

    _round(run_clients, private_rundir, WARMUP_CALLS)
    rss_before = {s.pid: _rss(s.pid) for s in servers}

    by_server = _round(run_clients, private_rundir, CALLS)
    assert set(by_server) == pids
    # both providers take a fair part of the calls
    for pid in pids:
        assert by_server[pid] > CLIENTS * CALLS // 5, by_server

    for s in servers:
        grown = _rss(s.pid) - rss_before[s.pid]
        assert grown < RSS_GROWTH_MAX, (
            f"server {s.pid} grew by {grown >> 10} KiB over {CLIENTS * CALLS} calls")
        assert s.alive()
