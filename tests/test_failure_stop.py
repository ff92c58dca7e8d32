"""A provider stopped gracefully while clients keep calling: requests already
on their way to it are served, the others go to the remaining provider, and
no client sees an error."""
import collections
import os
import pathlib
import threading
import time

import pytest

CLIENTS = 4
WINDOW = 6          # asynchronous calls outstanding at once
STOPS = 3           # providers stopped (and replaced) in one run


def _call_until(cid, stop_file, ready_file):
    """Calls ECHOPID until stop_file exists: synchronous calls and windows of
    asynchronous ones; returns what it saw, for the parent to judge."""
    import orvane

    errors, wrong = [], []
    by_server = collections.Counter()
    i = 0

    def request():
        nonlocal i
        i += 1
        tag = (cid << 32) | i
        return tag, {"data": {"T_LONG_FLD": tag, "T_STRING_FLD": f"{cid}:{i}:" + "q" * (i % 61)}}

    def check(tag, reply):
        data = reply["data"]
        if data.get("T_LONG_FLD") != [tag] or \
                data.get("T_STRING_FLD", [""])[0].split(":")[:2] != [str(cid), str(tag & 0xffffffff)]:
            wrong.append((tag, data.get("T_LONG_FLD")))
        by_server[data["T_LONG_2_FLD"][0]] += 1

    announced = False
    while not os.path.exists(stop_file) and len(errors) < 20:
        outstanding = {}
        try:
            if i % 2:
                tag, buf = request()
                _, _, reply = orvane.tpcall("ECHOPID", buf)
                check(tag, reply)
            else:
                for _ in range(WINDOW):
                    tag, buf = request()
                    outstanding[orvane.tpacall("ECHOPID", buf)] = tag
                while outstanding:
                    _, _, reply, cd = orvane.tpgetrply(0, orvane.TPGETANY)
                    check(outstanding.pop(cd), reply)
        except orvane.AtmiException as e:
            errors.append((i, e.code, str(e)))
            for cd in outstanding:  # the window is given up after an error
                try:
                    orvane.tpcancel(cd)
                except orvane.AtmiException:
                    pass
        if not announced and i > 200:
            pathlib.Path(f"{ready_file}.{cid}").touch()
            announced = True
    return {"calls": i, "errors": errors, "wrong": wrong[:10], "by_server": dict(by_server)}


@pytest.mark.parametrize("threads", [1, 3], ids=["main-thread", "3-dispatch-threads"])
def test_sigterm_of_one_provider_loses_no_call(start_server, private_rundir, run_clients, threads):
    def server():
        return start_server("echo_server.py", services=["ECHOPID"], rundir=private_rundir,
                            env={"ORV_THREADS": str(threads)})

    servers = [server(), server()]
    stop_file = str(private_rundir / "stop")
    ready_file = str(private_rundir / "ready")
    results = []
    runner = threading.Thread(target=lambda: results.append(run_clients(
        _call_until, [(cid, stop_file, ready_file) for cid in range(CLIENTS)],
        env={"ORV_RUNDIR": str(private_rundir)}, timeout=120)))
    runner.start()
    stopped = []
    try:
        deadline = time.monotonic() + 60
        while not all(os.path.exists(f"{ready_file}.{c}") for c in range(CLIENTS)):
            assert runner.is_alive() and time.monotonic() < deadline, "clients did not get going"
            time.sleep(0.02)
        for _ in range(STOPS):
            time.sleep(0.3)
            victim = servers.pop(0)
            assert victim.stop() == 0, victim.describe()
            stopped.append(victim.pid)
            time.sleep(0.3)  # calls go to the one left alone for a while
            servers.append(server())
        time.sleep(0.3)
    finally:
        pathlib.Path(stop_file).touch()
        runner.join(130)
    assert results, "the client processes gave no results"
    total = collections.Counter()
    for cid, r in enumerate(results[0]):
        assert (r["errors"], r["wrong"]) == ([], []), f"client {cid}: {r}"
        total.update(r["by_server"])
    # every stopped provider had been taking calls, and so had its successor
    for pid in stopped + [servers[-1].pid]:
        assert total[pid] > 0, (pid, total)
