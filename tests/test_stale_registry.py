"""Registry entries that lead nowhere: what killed processes leave, a client
endpoint entered as a provider, a provider that takes requests and never
answers. Whoever meets them removes them or, for the last, tries it last."""
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import orvane
from conftest import CHILD_PYTHONPATH

HOSTILE = str(pathlib.Path(__file__).resolve().parent / "hostile_peer.py")


def _python(code, rundir, check=True):
    env = dict(os.environ, ORV_RUNDIR=str(rundir), PYTHONPATH=CHILD_PYTHONPATH)
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=60)
    if check:
        assert p.returncode == 0, p.stderr
    return p


def test_what_killed_processes_leave_is_removed_by_the_next_to_join(start_server, private_rundir):
    start_server("echo_server.py", services=["ECHO"], rundir=private_rundir)
    doomed = start_server("echo_server.py", services=["ECHO", "ECHOPID"], rundir=private_rundir)
    client = _python("import orvane, os, signal; orvane.tpcall('ECHO', {'data': {}}); "
                     "print(os.getpid(), flush=True); os.kill(os.getpid(), signal.SIGKILL)",
                     private_rundir, check=False)
    cpid = int(client.stdout.split()[0])
    doomed.kill()
    left = [f"srv/s{doomed.pid}", f"ep/s{doomed.pid}", f"svc/ECHOPID/s{doomed.pid}",
            f"clt/c{cpid}-1", f"ep/c{cpid}-1"]
    assert all((private_rundir / p).exists() for p in left)

    # joining the domain: a client's first call (it need not meet them on its way)
    _python("import orvane; orvane.tpcall('ECHO', {'data': {}})", private_rundir)
    assert [p for p in left if (private_rundir / p).exists()] == []


def _calls(svc, n, wrong_entry):
    """n calls to svc; with wrong_entry, first enter this process's own client
    endpoint as a provider of svc. The outcome of each call."""
    try:
        orvane.tpcall(svc, {"data": {}})  # opens this context's endpoint
    except orvane.AtmiException:
        pass
    rundir = pathlib.Path(os.environ["ORV_RUNDIR"])
    if wrong_entry:
        mine = next((rundir / "ep").glob(f"c{os.getpid()}-*")).name
        (rundir / "svc" / svc / mine).write_text(f"pid={os.getpid()}\nprog=client\n")
        time.sleep(0.3)  # longer than a provider list is trusted
    out = []
    for _ in range(n):
        try:
            orvane.tpcall(svc, {"data": {}})
            out.append("ok")
        except orvane.AtmiException as e:
            out.append(e.code)
    return out


@pytest.mark.parametrize("wrong", ["client endpoint as provider", "provider that never answers"])
def test_calls_do_not_keep_timing_out_on_a_wrong_provider(start_server, private_rundir,
                                                          run_clients, wrong):
    start_server("echo_server.py", services=["ECHO"], rundir=private_rundir)
    mute = None
    if wrong == "provider that never answers":
        mute = subprocess.Popen([sys.executable, HOSTILE, "mute-provider", str(private_rundir),
                                 "ECHO"], stdout=subprocess.PIPE, text=True)
        assert mute.stdout.readline().strip() == "ready"
    try:
        (outcomes,) = run_clients(_calls, [("ECHO", 8, mute is None)],
                                  env={"ORV_RUNDIR": str(private_rundir), "ORV_TOUT": "1"})
    finally:
        if mute:
            mute.kill()
            mute.wait()
    # the first call that meets a provider that never answers costs its
    # time-out; none after that
    assert outcomes.count("ok") >= 7, outcomes
    assert set(outcomes) <= {"ok", orvane.TPETIME}, outcomes
