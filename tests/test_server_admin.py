"""orvadmin against a live domain: listings of services, servers and
clients (text and JSON), graceful stop by pid and by program name, and the
refusals (no domain, nothing to stop, bad usage)."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import orvane as o

from conftest import CHILD_PYTHONPATH, find_tool

SERVER = "server_runtime.py"
PROG = "server_runtime"  # the program name of a script: its base name without .py


ORVADMIN = find_tool("orvadmin")

pytestmark = pytest.mark.skipif(ORVADMIN is None, reason="orvadmin not built")


def admin(*args, rundir=None, check=None):
    env = dict(os.environ)
    if rundir is not None:
        env["ORV_RUNDIR"] = str(rundir)
    p = subprocess.run([ORVADMIN, *map(str, args)], env=env, capture_output=True, text=True,
                       timeout=60)
    if check is not None:
        assert p.returncode == check, p.stdout + p.stderr
    return p


def admin_json(*args, rundir=None):
    return json.loads(admin("--json", *args, rundir=rundir, check=0).stdout)


def hooks(path):
    return pathlib.Path(path).read_text().splitlines()


def _echo_calls(n):
    import orvane as o
    for i in range(n):
        o.tpcall("ECHO", {"data": {"T_LONG_FLD": i}})
    return n


def test_listings(start_server, run_clients, private_rundir):
    srv = start_server(SERVER, services=["ECHO", "SLOW"], rundir=private_rundir)
    run_clients(_echo_calls, [(5,)], env={"ORV_RUNDIR": str(private_rundir)})

    svcs = {s["service"]: s["servers"] for s in admin_json("services", rundir=private_rundir)["services"]}
    assert [(p["pid"], p["prog"]) for p in svcs["ECHO"]] == [(srv.pid, PROG)]

    (me,) = admin_json("servers", rundir=private_rundir)["servers"]
    assert (me["pid"], me["prog"], me["threads"], me["phase"]) == (srv.pid, PROG, 1, "running")
    assert me["requests"] == 5
    assert {"ECHO", "SLOW", "CHECKS"} <= set(me["services"])

    text = admin("servers", rundir=private_rundir, check=0).stdout.splitlines()
    assert text[0].split() == ["PID", "NODE", "PROGRAM", "ENDPOINT", "THREADS", "REQUESTS", "STATE",
                               "CONV", "SERVICES"]
    row = text[1].split()
    assert row[:3] == [str(srv.pid), "1", PROG] and row[4:7] == ["1", "5", "running"]

    text = admin("services", rundir=private_rundir, check=0).stdout
    assert any(l.split()[0] == "ECHO" and "(pid %d)" % srv.pid in l for l in text.splitlines())


def test_clients_listed_while_they_live(start_server, private_rundir):
    start_server(SERVER, services=["ECHO"], rundir=private_rundir)
    code = ("import orvane, sys; orvane.tpcall('ECHO', {'data': 'x'}); "
            "print('ready', flush=True); sys.stdin.read()")
    env = dict(os.environ, ORV_RUNDIR=str(private_rundir), PYTHONPATH=CHILD_PYTHONPATH)
    p = subprocess.Popen([sys.executable, "-c", code], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        clients = admin_json("clients", rundir=private_rundir)["clients"]
        assert p.pid in [c["pid"] for c in clients]
        text = admin("clients", rundir=private_rundir, check=0).stdout.splitlines()
        assert text[0].split() == ["PID", "PROGRAM", "ENDPOINT", "NODE"]
        assert any(l.split()[0] == str(p.pid) for l in text[1:])
    finally:
        p.stdin.close()
        p.wait(10)
    deadline = time.monotonic() + 5
    while p.pid in [c["pid"] for c in admin_json("clients", rundir=private_rundir)["clients"]]:
        assert time.monotonic() < deadline, "a client that ended is still listed"
        time.sleep(0.05)


def test_client_has_one_program_name_everywhere(start_server, private_rundir, tmp_path):
    # the script's name, in the registry and in the user log alike, also when
    # interpreter options come before it on the command line
    start_server(SERVER, services=["ECHO"], rundir=private_rundir)
    script = tmp_path / "named_client.py"
    script.write_text("import orvane, sys\n"
                      "orvane.tpcall('ECHO', {'data': 'x'})\n"
                      "orvane.userlog('hello from the client')\n"
                      "print('ready', flush=True)\n"
                      "sys.stdin.read()\n")
    env = dict(os.environ, ORV_RUNDIR=str(private_rundir), ORV_ULOG=str(tmp_path),
               PYTHONPATH=CHILD_PYTHONPATH)
    p = subprocess.Popen([sys.executable, "-W", "ignore", str(script)], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        clients = admin_json("clients", rundir=private_rundir)["clients"]
        assert [c["prog"] for c in clients if c["pid"] == p.pid] == ["named_client"]
    finally:
        p.stdin.close()
        p.wait(10)
    ulog = "".join(f.read_text() for f in tmp_path.glob("ULOG.*"))
    assert " %d named_client: hello from the client" % p.pid in ulog


def test_stop_by_pid_finishes_the_request_in_flight(start_server, tmp_path):
    log = tmp_path / "hooks.log"
    srv = start_server(SERVER, services=["SLOW"], env={"HOOKLOG": str(log)})
    cd = o.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 1.0, "T_STRING_FLD": "in flight"}})
    time.sleep(0.3)
    p = admin("stop", srv.pid, check=0)
    assert p.stdout.strip() == "stopped %s (pid %d)" % (PROG, srv.pid)
    assert o.tpgetrply(cd)[2]["data"]["T_STRING_FLD"] == ["in flight"]
    assert srv.proc.wait(10) == 0
    lines = hooks(log)
    assert lines.index("done") < lines.index("tprun returned")


@pytest.mark.parametrize("threads", [1, 2])
def test_admin_answered_while_every_dispatch_thread_is_busy(threads, start_server, private_rundir, tmp_path):
    srv = start_server(SERVER, services=["SLOW"], rundir=private_rundir, env={"ORV_THREADS": str(threads)})
    config = tmp_path / "orvconfig.xml"
    config.write_text("<orvconfig>\n</orvconfig>\n")
    env = dict(os.environ, ORV_RUNDIR=str(private_rundir))
    client = subprocess.Popen(
        [sys.executable, "-c", "import orvane as o\n"
         "cds = [o.tpacall('SLOW', {'data': {'T_DOUBLE_FLD': 3.0, 'T_STRING_FLD': 'busy'}}) for _ in range(%d)]\n"
         "print([o.tpgetrply(cd)[2]['data']['T_STRING_FLD'][0] for cd in cds])" % threads],
        env=dict(env, PYTHONPATH=CHILD_PYTHONPATH), stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 2
        while True:
            (me,) = admin_json("servers", rundir=private_rundir)["servers"]
            if me.get("in_flight") == threads or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert me["in_flight"] == threads and me["phase"] == "running"
        # every dispatch thread sleeps; the server's loop still answers at once
        t0 = time.monotonic()
        st = admin_json("--config", config, "status", rundir=private_rundir)
        took = time.monotonic() - t0
        (row,) = [r for r in st["unconfigured"] if r["pid"] == srv.pid]
        assert row["requests"] == 0, st  # a figure: the server answered
        assert took < 1.0, took
        t0 = time.monotonic()
        (me,) = admin_json("servers", rundir=private_rundir)["servers"]
        assert me["in_flight"] == threads and time.monotonic() - t0 < 1.0
        out, _ = client.communicate(timeout=10)
    finally:
        if client.poll() is None:
            client.kill()
    assert out.strip() == str(["busy"] * threads)
    assert client.returncode == 0


def test_unanswered_stop_is_not_carried_out_later(start_server, private_rundir):
    srv = start_server(SERVER, services=["ECHO"], rundir=private_rundir)
    srv.signal(signal.SIGSTOP)
    try:
        p = admin("--timeout", "1", "stop", srv.pid, rundir=private_rundir)
    finally:
        srv.signal(signal.SIGCONT)
    assert p.returncode == 1 and "did not answer the stop request" in p.stderr
    # the request it finds when it runs again has expired: it keeps serving
    time.sleep(0.5)
    assert srv.alive()
    (me,) = admin_json("servers", rundir=private_rundir)["servers"]
    assert me["pid"] == srv.pid and me["phase"] == "running"


def test_stop_by_program_name(start_server, private_rundir, tmp_path):
    logs = [tmp_path / "a.log", tmp_path / "b.log"]
    servers = [start_server(SERVER, services=["ECHO"], rundir=private_rundir,
                            env={"HOOKLOG": str(l), "ORV_THREADS": "2"}) for l in logs]
    # one name stops every server of that program
    doc = json.loads(admin("--json", "stop", "server_runtime", rundir=private_rundir,
                           check=0).stdout)
    assert sorted(s["pid"] for s in doc["stopped"]) == sorted(s.pid for s in servers)
    assert doc["failed"] == []
    for s, l in zip(servers, logs):
        assert s.proc.wait(10) == 0
        assert "done" in hooks(l)
    assert admin_json("servers", rundir=private_rundir)["servers"] == []
    assert admin_json("services", rundir=private_rundir)["services"] == []


@pytest.mark.parametrize("args, code, message", [
    (["stop", "999999"], 1, "no server with pid 999999"),
    (["stop", "nosuchprogram"], 1, "no server named nosuchprogram"),
    (["stop"], 1, "stop needs a server"),
    (["frobnicate"], 2, "unknown command frobnicate"),
    (["servers", "extra"], 2, "takes no arguments"),
    (["--timeout", "x", "stop", "1"], 2, "--timeout needs a number"),
])
def test_refusals(args, code, message, private_rundir, start_server):
    start_server(SERVER, services=["ECHO"], rundir=private_rundir)
    p = admin(*args, rundir=private_rundir)
    assert p.returncode == code and message in p.stderr


@pytest.mark.parametrize("cmd", ["services", "servers", "clients", "stop 1"])
def test_missing_domain(cmd, tmp_path):
    missing = tmp_path / "no-such-domain"
    p = admin(*cmd.split(), rundir=missing)
    assert p.returncode == 2
    assert "no domain at %s" % missing in p.stderr
    assert not missing.exists(), "orvadmin must not create a domain"


def test_help():
    p = admin("--help", check=0)
    for word in ("services", "servers", "clients", "stop", "--json"):
        assert word in p.stdout

