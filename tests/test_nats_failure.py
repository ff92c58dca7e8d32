"""Failures in a domain that spans hosts: a provider that vanishes mid-call,
and the NATS server restarted under a load of calls."""
import collections
import os
import pathlib
import threading
import time

import orvane as o
from nats_support import nats_hosts, nats_server  # noqa: F401 (fixtures)


def _slow_call_then_another(marker, delay):
    cd = o.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": delay, "T_STRING_FLD": "first"}})
    pathlib.Path(marker).write_text("sent")
    try:
        o.tpgetrply(cd)
        first = (0, time.time())
    except o.AtmiException as e:
        first = (e.code, time.time())
    # the next call goes to a provider that is alive, at once
    t = time.monotonic()
    r = o.tpcall("SLOW", {"data": {"T_STRING_FLD": "second"}})
    return first, r.data["data"]["T_STRING_FLD"], time.monotonic() - t


def test_provider_killed_mid_call_fails_the_call_within_two_seconds(start_server, nats_hosts,
                                                                    run_clients, tmp_path):
    h1, h2, h3 = nats_hosts(3)
    doomed = h2.start(start_server, "slow_server.py", services=["SLOW"])
    marker = tmp_path / "sent"
    results = []
    client = threading.Thread(target=lambda: results.append(
        run_clients(_slow_call_then_another, [(str(marker), 30.0)], env=h1.env)))
    client.start()
    deadline = time.monotonic() + 20
    while not marker.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.3)  # the server is in the service now
    h3.start(start_server, "slow_server.py", services=["SLOW"])
    killed_at = time.time()
    doomed.kill()
    client.join(30)
    (((code, failed_at), second, took),) = results[0]
    assert code == o.TPESVCERR
    assert failed_at - killed_at < 2.0
    assert second == ["second"] and took < 1.0


def _call_the_vanished_beside_a_live_one(ready, killed):
    cd = o.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 2.5, "T_STRING_FLD": "live"}})
    pathlib.Path(ready).write_text("joined")
    while not pathlib.Path(killed).exists():
        time.sleep(0.01)
    t = time.monotonic()
    try:
        o.tpcall("ECHO", {"data": "x"})
        gone = (0, 0.0)
    except o.AtmiException as e:
        gone = (e.code, time.monotonic() - t)
    return gone, o.tpgetrply(cd).data["data"]["T_STRING_FLD"]


def test_a_provider_gone_without_a_word_fails_its_calls_and_no_others(start_server, nats_hosts,
                                                                      run_clients, tmp_path):
    # its registry entry outlives it for a few seconds: the call goes to it,
    # and the only word back is the NATS server's that nobody listens there
    h1, h2, h3 = nats_hosts(3)
    h3.start(start_server, "slow_server.py", services=["SLOW"])
    doomed = h2.start(start_server, "echo_server.py", services=["ECHO"])
    ready, killed = tmp_path / "ready", tmp_path / "killed"
    results = []
    client = threading.Thread(target=lambda: results.append(
        run_clients(_call_the_vanished_beside_a_live_one, [(str(ready), str(killed))], env=h1.env)))
    client.start()
    deadline = time.monotonic() + 20
    while not ready.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    doomed.kill()
    killed.write_text("")
    client.join(30)
    (((code, took), live),) = results[0]
    # on that word, well before its heartbeat would count as missing
    assert code == o.TPESVCERR and took < 1.0
    # the call in flight to a provider that lives is not taken for lost
    assert live == ["live"]


def _calls_until(deadline_wall, tag):
    done, failed = [], collections.Counter()
    n = 0
    while time.time() < deadline_wall:
        n += 1
        name = f"{tag}-{n}"
        try:
            r = o.tpcall("TALLY", {"data": {"T_STRING_FLD": name}})
            assert r.data["data"]["T_STRING_FLD"] == [name]
            done.append((name, time.time()))
        except o.AtmiException as e:
            failed[e.code] += 1
            time.sleep(0.05)
    return done, dict(failed)


def test_nats_server_restart_under_load(start_server, nats_server, nats_hosts, run_clients,
                                        tmp_path):
    h1, h2 = nats_hosts(2)
    tally = tmp_path / "tally"
    h2.start(start_server, "tally_server.py", services=["TALLY"], env={"TALLY_FILE": str(tally)})
    end = time.time() + 9
    results = []
    # a call caught by the restart may be answered by nobody and wait out its
    # time-out: a short one leaves the clients time to show that calls work again
    clients = threading.Thread(target=lambda: results.append(
        run_clients(_calls_until, [(end, f"c{i}") for i in range(4)], env=dict(h1.env, ORV_TOUT="3"))))
    clients.start()
    time.sleep(2)
    nats_server.restart()
    restarted_at = time.time()
    clients.join(60)
    (per_client,) = results
    ran = collections.Counter(pathlib.Path(tally).read_text().split())
    assert ran and max(ran.values()) == 1, [t for t, c in ran.items() if c > 1]
    for done, failed in per_client:
        assert done, failed
        # every call that succeeded ran exactly once
        assert all(ran[name] == 1 for name, _ in done)
        # failures are clean ones, and calls work again after the restart
        assert set(failed) <= {o.TPESVCERR, o.TPETIME, o.TPESYSTEM}, failed
        assert any(at > restarted_at + 1 for _, at in done), (failed, done[-1], restarted_at)
