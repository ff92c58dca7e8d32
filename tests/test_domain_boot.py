"""Running a domain from orvconfig.xml with real processes: orvadmin boot,
status and shutdown; supervise restarting what dies (with backoff and a
limit), applying a changed file on SIGHUP and stopping everything on
SIGTERM under load; and refusing a malformed file before starting anything."""
import itertools
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import CHILD_PYTHONPATH, SERVERS_DIR, find_tool

ORVADMIN = find_tool("orvadmin")
pytestmark = pytest.mark.skipif(ORVADMIN is None, reason="orvadmin not built")

SERVER = SERVERS_DIR / "domain_server.py"
_tags = itertools.count()


def _wait_for(cond, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def _calls(svc, n, tag=""):
    """n calls of svc; the serving pids, or the error code of the first failure."""
    import orvane
    pids = []
    for i in range(n):
        try:
            r = orvane.tpcall(svc, {"data": {"T_STRING_FLD": f"{tag}{i}"}})
        except orvane.AtmiException as e:
            return e.code
        pids.append(r.data["data"]["T_LONG_2_FLD"][0])
    return pids


def _call_until(svc, seconds, tag):
    """Calls svc until it has failed 10 times in a row or seconds pass; each
    call as (start time, id, error code or 0)."""
    import orvane
    out, fails, i = [], 0, 0
    end = time.time() + seconds
    while fails < 10 and time.time() < end:
        rid = f"{tag}-{i}"
        i += 1
        t = time.time()
        try:
            orvane.tpcall(svc, {"data": {"T_STRING_FLD": rid}})
            out.append((t, rid, 0))
            fails = 0
        except orvane.AtmiException as e:
            out.append((t, rid, e.code))
            fails += 1
            time.sleep(0.02)
    return out


class Domain:
    def __init__(self, rundir, run_clients):
        self.rundir = pathlib.Path(rundir)
        self.cfg = self.rundir.parent / (self.rundir.name + ".xml")
        self.env = dict(os.environ, ORV_RUNDIR=str(self.rundir), ORV_ULOG=str(self.rundir),
                        PYTHONPATH=CHILD_PYTHONPATH)
        self.env.pop("ORV_CONFIG", None)
        self._run_clients = run_clients
        self.supervisor = None

    def write(self, servers_xml):
        self.cfg.write_text(f"<orvconfig>\n{servers_xml}\n</orvconfig>\n")

    def server(self, name, services, count=1, restart=False, extra=""):
        return (f'<server name="{name}" command="{sys.executable} {SERVER}" count="{count}" '
                f'restart="{"yes" if restart else "no"}" env="SERVICES={services} {extra}"/>')

    def admin(self, *args, check=None, timeout=120):
        p = subprocess.run([ORVADMIN, "--config", str(self.cfg), *map(str, args)], env=self.env,
                           capture_output=True, text=True, timeout=timeout)
        if check is not None:
            assert p.returncode == check, p.stdout + p.stderr
        return p

    def status(self):
        st = json.loads(self.admin("--json", "status", check=0).stdout)
        return {s["server"]: s for s in st["servers"]}, st

    def pids(self, name):
        return [i["pid"] for i in self.status()[0][name]["instances"]]

    def calls(self, svc, n=3, tag=""):
        return self._run_clients(_calls, [(svc, n, tag)], env={"ORV_RUNDIR": str(self.rundir)})[0]

    def supervise(self, *opts):
        self.supervisor = subprocess.Popen(
            [ORVADMIN, "--config", str(self.cfg), *opts, "supervise"], env=self.env,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return self.supervisor

    def ulog(self):
        return "".join(p.read_text() for p in self.rundir.glob("ULOG.*"))

    def cleanup(self):
        if self.supervisor and self.supervisor.poll() is None:
            self.supervisor.send_signal(signal.SIGTERM)
            try:
                self.supervisor.wait(60)
            except subprocess.TimeoutExpired:
                self.supervisor.kill()
        if self.cfg.exists():
            self.admin("shutdown", "--timeout", "20")


def domain_up(domain):
    servers, st = domain.status()
    return st["supervised"] and all(s["running"] == s["wanted"] and
                                    all(i["state"] == "running" for i in s["instances"])
                                    for s in servers.values())


@pytest.fixture
def domain(private_rundir, run_clients):
    d = Domain(private_rundir, run_clients)
    yield d
    d.cleanup()


def test_boot_status_twice_and_shutdown(domain):
    workdir = domain.rundir.parent / f"w{next(_tags)}"
    workdir.mkdir()
    # cwd, args with a quoted word and env reach the server
    domain.write("\n".join([
        domain.server("one", "S1", count=2),
        f'<server name="two" command="{sys.executable}" args="\'{SERVER}\' --extra" '
        f'cwd="{workdir.name}" env="SERVICES=S2 CALLS_FILE=calls.txt"/>',
    ]))
    p = domain.admin("boot", check=0)
    assert "one: 2 of 2 running" in p.stdout and "two: 1 of 1 running" in p.stdout

    servers, st = domain.status()
    assert st["supervised"] is False
    one = servers["one"]
    assert (one["wanted"], one["running"]) == (2, 2)
    assert [i["state"] for i in one["instances"]] == ["running", "running"]
    assert len(set(domain.pids("one"))) == 2
    assert set(domain.calls("S1", 6)) <= set(domain.pids("one"))
    assert domain.calls("S2", 2, tag="x") == domain.pids("two") * 2
    assert (workdir / "calls.txt").read_text().split() == ["x0", "x1"]
    assert domain._run_clients(_broken_call, [("S2",)], env={"ORV_RUNDIR": str(domain.rundir)}) == [
        __import__("orvane").TPESVCERR]
    servers, _ = domain.status()
    assert servers["two"]["instances"][0]["requests"] == 3

    before = domain.pids("one") + domain.pids("two")
    again = json.loads(domain.admin("--json", "boot", check=0).stdout)
    assert [(s["started"], s["already_running"]) for s in again["servers"]] == [(0, 2), (0, 1)]
    assert domain.pids("one") + domain.pids("two") == before

    p = domain.admin("shutdown", check=0)
    # reverse order: the last server first
    assert p.stdout.index("two[0]") < p.stdout.index("one[1]") < p.stdout.index("one[0]")
    servers, _ = domain.status()
    assert all(i["state"] == "stopped" and i["pid"] is None
               for s in servers.values() for i in s["instances"])
    assert domain.calls("S1", 1) == __import__("orvane").TPENOENT
    log = domain.ulog()
    assert f"server one[0] started: pid {before[0]}" in log and "services [S1]" in log
    assert "server two[0] (pid" in log and "stopped: orvadmin shutdown" in log
    assert "service [S2] failed: its caller gets" in log
    # the servers' own lines say why they stopped
    assert f"server [domain_server] (pid {before[0]}) stopped: SIGTERM" in log


def _broken_call(svc):
    import orvane
    try:
        orvane.tpcall(svc, {"data": {"T_LONG_FLD": -2}})
    except orvane.AtmiException as e:
        return e.code


def test_status_shows_servers_it_does_not_configure(domain, start_server):
    domain.write(domain.server("cfg", "C1"))
    domain.admin("boot", check=0)
    stray = start_server(SERVER, services=["STRAY"], rundir=domain.rundir,
                         env={"SERVICES": "STRAY"})
    _, st = domain.status()
    assert [u["pid"] for u in st["unconfigured"]] == [stray.pid]
    assert "running (not configured)" in domain.admin("status", check=0).stdout


@pytest.mark.parametrize("xml, reason", [
    ('<server name="a" command="x"/>\n<server name="a" command="y"/>', "server a is defined twice"),
    ('<server name="a" command="x" count="0"/>', 'count="0" must be a whole number'),
    ('<server name="a" command="x \'open"/>', "quote is not closed"),
    ('<server name="a" command="x" env="1BAD=v"/>', '"1BAD=v" is not NAME=VALUE'),
    ('<server name="a" command="x" colour="red"/>', "unknown attribute colour of <server>"),
    ('<server name="a" command="x">', "Premature end of data"),
])
def test_malformed_configuration_starts_nothing(domain, xml, reason):
    ok = domain.server("fine", "FINE")
    domain.write(ok + "\n" + xml)
    for cmd in ("boot", "supervise"):
        p = domain.admin(cmd, check=1)
        assert f"{domain.cfg}:" in p.stderr and reason in p.stderr, p.stderr
        assert "nothing was started" in p.stderr
    line = int(p.stderr.split(f"{domain.cfg}:")[1].split(":")[0])
    assert line >= 2
    assert not list((domain.rundir / "boot").glob("fine.*"))


def test_boot_points_at_the_output_of_a_server_that_does_not_start(domain):
    domain.write(domain.server("bad", "BAD", extra="FAIL_INIT=1"))
    p = domain.admin("boot", check=1)
    out = domain.rundir / "boot" / "bad.0.out"
    assert f"bad[0]: ended while starting (exit status 1); its output is in {out}" in p.stderr, p.stderr
    assert "tpsvrinit" in out.read_text()
    row = [l.split() for l in domain.admin("status", check=0).stdout.splitlines() if l.startswith("bad ")]
    assert row and row[0][:4] == ["bad", "0", "-", "failed"], row


def test_supervise_restarts_a_killed_instance(domain):
    domain.write("\n".join([
        domain.server("a", "SA", count=2, restart=True),
        domain.server("b", "SB", restart=True),
        domain.server("c", "SC"),
    ]))
    sup = domain.supervise("--backoff", "50")
    _wait_for(lambda: domain_up(domain), what="the domain to be up")
    a0, a1 = domain.pids("a")
    others = domain.pids("b") + domain.pids("c")
    os.kill(a1, signal.SIGKILL)

    def restarted():
        s = domain.status()[0]["a"]["instances"][1]
        return s["state"] == "running" and s["pid"] not in (None, a1) and s
    inst = _wait_for(restarted, what="a[1] to be restarted")
    assert inst["restarts"] == 1
    assert domain.pids("a")[0] == a0 and domain.pids("b") + domain.pids("c") == others
    assert set(domain.calls("SA", 8)) <= {a0, inst["pid"]}
    assert isinstance(domain.calls("SB", 1), list) and isinstance(domain.calls("SC", 1), list)
    log = domain.ulog()
    assert f"server a[1] (pid {a1}) died: signal 9 (SIGKILL)" in log
    assert "server a[1] restarted (restart 1)" in log

    # tpexit ends the server after its reply; the supervisor starts a new one
    import orvane
    b = domain.pids("b")[0]
    res = domain._run_clients(_exit_call, [("SB",)], env={"ORV_RUNDIR": str(domain.rundir)})[0]
    assert res == b
    _wait_for(lambda: domain.pids("b")[0] not in (None, b) and
              domain.status()[0]["b"]["instances"][0]["state"] == "running", what="b restarted")

    assert f"server [domain_server] (pid {b}) stopped: tpexit" in domain.ulog()

    sup.send_signal(signal.SIGTERM)
    assert sup.wait(120) == 0
    assert all(i["state"] == "stopped" for s in domain.status()[0].values() for i in s["instances"])


def _exit_call(svc):
    import orvane
    return orvane.tpcall(svc, {"data": {"T_LONG_FLD": -1}}).data["data"]["T_LONG_2_FLD"][0]


def test_failing_init_is_retried_with_backoff_then_left_failed(domain):
    domain.write("\n".join([
        domain.server("good", "GOOD"),
        domain.server("bad", "BAD", restart=True, extra="FAIL_INIT=1"),
    ]))
    sup = domain.supervise("--backoff", "50", "--max-restarts", "3", "--restart-window", "600")

    def failed():
        s = domain.status()[0]["bad"]["instances"][0]
        return s["state"] == "failed" and s
    inst = _wait_for(failed, timeout=60, what="bad to be left failed")
    assert inst["restarts"] == 3 and inst["pid"] is None
    log = domain.ulog()
    assert log.count("server bad[0] (pid") >= 3 and "died" in log
    assert "server bad[0] left down: 3 restarts within 600 s" in log
    assert log.count("server [domain_server] (pid") >= 4 and "stopped: tpsvrinit failed" in log
    # the others keep serving and the supervisor keeps running
    assert isinstance(domain.calls("GOOD", 2), list) and sup.poll() is None
    sup.send_signal(signal.SIGINT)
    assert sup.wait(120) == 0
    assert "left down after 3 restarts" in sup.stdout.read()


def test_sighup_applies_the_changed_file(domain):
    domain.write("\n".join([domain.server("keep", "K", count=2), domain.server("gone", "G")]))
    sup = domain.supervise()
    _wait_for(lambda: domain_up(domain), what="the domain to be up")
    k0 = domain.pids("keep")[0]
    domain.write("\n".join([domain.server("keep", "K", count=1), domain.server("new", "N")]))
    sup.send_signal(signal.SIGHUP)
    _wait_for(lambda: set(domain.status()[0]) == {"keep", "new"} and
              domain.status()[0]["new"]["running"] == 1 and
              domain.admin("--json", "status", check=0) and
              not json.loads(domain.admin("--json", "status", check=0).stdout)["unconfigured"],
              what="the new configuration to be applied")
    assert domain.pids("keep") == [k0]
    assert isinstance(domain.calls("N", 1), list)
    assert domain.calls("G", 1) == __import__("orvane").TPENOENT
    sup.send_signal(signal.SIGTERM)
    assert sup.wait(120) == 0


def test_sigterm_under_load_stops_cleanly(domain):
    calls = domain.rundir.parent / f"calls{next(_tags)}"
    domain.write("\n".join([
        domain.server("front", "LOAD", count=2, restart=True, extra=f"CALLS_FILE={calls}"),
        domain.server("back", "OTHER", restart=True),
    ]))
    sup = domain.supervise()
    _wait_for(lambda: domain_up(domain), what="the domain to be up")
    results = []
    t = threading.Thread(target=lambda: results.extend(domain._run_clients(
        _call_until, [("LOAD", 120, f"c{i}") for i in range(4)],
        env={"ORV_RUNDIR": str(domain.rundir)}, timeout=300)))
    t.start()
    # every client is calling before the stop begins
    _wait_for(lambda: calls.exists() and
              {l.split("-")[0] for l in calls.read_text().split()} == {"c0", "c1", "c2", "c3"},
              timeout=120, what="four clients calling")
    stop_at = time.time()
    sup.send_signal(signal.SIGTERM)
    assert sup.wait(120) == 0
    t.join(300)
    import orvane
    served = calls.read_text().split()
    assert len(served) == len(set(served)), "a request ran twice"
    for client in results:
        for started, rid, code in client:
            if code == 0:
                assert rid in served
            else:
                assert code in (orvane.TPENOENT, orvane.TPESVCERR), (rid, code)
                assert started >= stop_at - 0.5, (rid, code, "failed before the stop")
        assert client[-1][2] != 0  # it saw the stop


def test_domain_example_boots_and_serves(tmp_path, private_rundir):
    """The README's example: boot, a call and an automatic queue, shutdown."""
    example = pathlib.Path(__file__).resolve().parent.parent / "examples" / "domain"
    env = dict(os.environ, ORV_RUNDIR=str(private_rundir), ORV_ULOG=str(tmp_path),
               ORV_QDIR=str(tmp_path / "q"), PYTHONPATH=CHILD_PYTHONPATH)
    for name in ("ORV_CONFIG", "ORV_FLDTBLDIR", "ORV_FIELDTBLS"):
        env.pop(name, None)
    admin = [ORVADMIN, "--config", str(example / "orvconfig.xml")]
    try:
        p = subprocess.run([*admin, "boot"], env=env, capture_output=True, text=True, timeout=120)
        assert p.returncode == 0, p.stdout + p.stderr
        assert "orvqfwd-DEMOQ: 1 of 1 running" in p.stdout
        c = subprocess.run([sys.executable, str(example / "domain_client.py")], env=env,
                           capture_output=True, text=True, timeout=120)
        assert c.returncode == 0, c.stdout + c.stderr
        assert c.stdout.splitlines() == ["GREET: Hello, domain!", "DONE: HELLO FROM THE QUEUE!"]
    finally:
        p = subprocess.run([*admin, "shutdown"], env=env, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and p.stdout.count("stopped") == 4, p.stdout + p.stderr


@pytest.mark.parametrize("args, rc, expect", [
    (["--version"], 0, "orvadmin 0."),
    (["help", "boot"], 0, "usage: orvadmin [OPTIONS] boot\n\nStart the servers of the domain"),
    (["help", "supervise"], 0, "--max-restarts N"),
    (["shutdown", "--help"], 0, "reverse order"),
    (["help", "nosuch"], 2, "unknown command nosuch"),
    (["boot", "extra"], 2, "boot takes no arguments"),
    (["--backoff", "0", "supervise"], 2, "--backoff needs a number, a whole one from 1"),
])
def test_usage_version_and_help(domain, args, rc, expect):
    domain.write(domain.server("x", "X"))
    p = subprocess.run([ORVADMIN, *args], env=domain.env, capture_output=True, text=True, timeout=60)
    assert p.returncode == rc and expect in p.stdout + p.stderr, p.stdout + p.stderr


def test_help_of_every_command_reads_as_plain_text():
    """Each command's help is a usage line and sentences, none indented."""
    listing = subprocess.run([ORVADMIN, "help"], capture_output=True, text=True, timeout=60).stdout
    section = listing.split("commands:\n")[1].split("\n\n")[0]
    commands = [l.split()[0] for l in section.splitlines() if l.startswith("  ") and l[2] != " "]
    assert {"services", "stop", "qdel", "transactions", "supervise", "help"} <= set(commands)
    for cmd in commands:
        p = subprocess.run([ORVADMIN, "help", cmd], capture_output=True, text=True, timeout=60)
        lines = p.stdout.splitlines()
        assert p.returncode == 0 and lines[0].startswith(f"usage: orvadmin [OPTIONS] {cmd}"), p.stdout
        assert lines[1] == "" and lines[2][:1].isupper(), p.stdout
        assert all(not l.startswith(" ") and len(l) <= 78 for l in lines), p.stdout
        assert not any("  " in l for l in lines), p.stdout


def test_shutdown_of_a_named_server_under_supervise_leaves_it_down(domain):
    domain.write("\n".join([domain.server("stay", "ST", restart=True),
                            domain.server("down", "DN", restart=True)]))
    sup = domain.supervise("--backoff", "50")
    _wait_for(lambda: domain_up(domain), what="the domain to be up")
    p = domain.admin("shutdown", "down", check=0)
    assert "stopped down[0]" in p.stdout
    _wait_for(lambda: domain.status()[0]["down"]["instances"][0]["state"] == "stopped",
              what="down to be recorded stopped")
    assert domain.admin("shutdown", "nosuch", check=1).stderr.count("names no server nosuch") == 1
    assert "a supervisor (pid %d) runs this domain" % sup.pid in domain.admin("boot", check=1).stderr
    # the supervisor does not bring it back, and the other one keeps serving
    assert domain.calls("DN", 1) == __import__("orvane").TPENOENT
    assert isinstance(domain.calls("ST", 1), list)
    p = domain.admin("shutdown", check=0)
    assert "stopped the supervisor" in p.stdout and sup.wait(60) == 0
