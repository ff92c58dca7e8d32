"""Frames from a process of the same user that has no part in a call: its
forged replies, and requests that name someone else as the reply address,
change nobody's result. The hostile process is tests/hostile_peer.py."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

import orvane

HOSTILE = str(pathlib.Path(__file__).resolve().parent / "hostile_peer.py")


def _hostile(*args):
    out = subprocess.run([sys.executable, HOSTILE, *map(str, args)], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def _own_endpoints():
    rundir = pathlib.Path(os.environ["ORV_RUNDIR"])
    return [p.name for p in (rundir / "ep").glob(f"c{os.getpid()}-*")]


def _victim(attack, server_epid):
    """In a fresh process (its first call has cd 1): call SLOW, let the
    hostile process strike while the call is out, then collect the reply."""
    rundir = os.environ["ORV_RUNDIR"]
    cd = orvane.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 1.0, "T_STRING_FLD": "real"}})
    if attack == "replies":
        _hostile("forge-replies", rundir, ",".join(_own_endpoints()), 4, 64, "forged")
    else:
        _hostile("forge-requests", rundir, server_epid, "SLOW", _own_endpoints()[0], 4, 32,
                 "forged")
    try:
        _, _, reply, _ = orvane.tpgetrply(cd)
    except orvane.AtmiException as e:
        return f"error {e.code}"
    return reply


@pytest.mark.parametrize("attack", ["replies", "requests"])
def test_forgeries_do_not_become_the_reply(start_server, run_clients, attack):
    # Two dispatch threads: the server works on forged requests while the
    # real one sleeps, so their answers would come from the victim's target.
    srv = start_server("slow_server.py", services=["SLOW"], env={"ORV_THREADS": "2"})
    (reply,) = run_clients(_victim, [(attack, f"s{srv.pid}")])
    assert isinstance(reply, dict) and reply["data"]["T_STRING_FLD"] == ["real"], reply


def test_a_server_answers_only_the_endpoint_that_asked(start_server):
    srv = start_server("echo_server.py", services=["ECHO"])
    seen = json.loads(_hostile("aim-reply", os.environ["ORV_RUNDIR"], f"s{srv.pid}", "ECHO"))
    assert seen["own"] == [2]  # its own call is answered, on its connection
    assert seen["bystander"] == []  # nothing went to the endpoint the forged request named


def test_forwarded_calls_still_reach_their_caller(start_server):
    # The server a call is passed on to answers a caller other than the
    # connection it came from: only after that caller confirmed the call.
    start_server("echo_server.py", services=["ECHO"])
    start_server("forward_server.py", services=["FWD"])
    start_server("forward_server.py", services=["FWD2"], env={"SERVICE": "FWD2", "FORWARD_TO": "FWD"})
    for svc in ("FWD", "FWD2"):
        for _ in range(20):
            _, _, reply = orvane.tpcall(svc, {"data": {"T_STRING_FLD": "x"}})
            assert reply["data"]["T_STRING_2_FLD"] == ["forwarded"], svc
