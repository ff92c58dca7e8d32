"""The server runtime seen from callers: a Python server in its own process,
its hooks, how its services answer, advertising and its errors, dispatch
threads, and what tprun does when the server starts badly or ends."""
import glob
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

import orvane as o
from orvane import AtmiException

from conftest import CHILD_PYTHONPATH, SERVERS_DIR, SESSION_DIR, domain_services

SERVER = "server_runtime.py"
MAIN_SERVICES = ["ECHO", "INFO", "FAIL", "RAISE", "CHECKS", "SHARED_A", "SHARED_B", "ALIAS", "RESHAPE"]


def hooks(path):
    try:
        return pathlib.Path(path).read_text().splitlines()
    except FileNotFoundError:
        return []


def reply_json(svc, data=None, flags=0):
    rv = o.tpcall(svc, data if data is not None else {"data": {"T_STRING_FLD": "x"}}, flags)
    return json.loads(rv[2]["data"])


def call_error(svc, buf=None):
    with pytest.raises(AtmiException) as exc:
        o.tpcall(svc, buf if buf is not None else {"data": {"T_STRING_FLD": "x"}})
    return exc.value.code


def user_log_text():
    return "".join(pathlib.Path(p).read_text(errors="replace")
                   for p in glob.glob(os.path.join(str(SESSION_DIR), "ULOG.*")))


@pytest.fixture
def hooklog(tmp_path):
    return str(tmp_path / "hooks.log")


@pytest.fixture
def server(start_server, hooklog):
    return start_server(SERVER, services=MAIN_SERVICES, args=["a1", "a 2"],
                        env={"HOOKLOG": hooklog})


def run_to_end(env, args=(), timeout=30):
    """Runs the test server to its end outside the fixture; (exit, output)."""
    full = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH, **env)
    p = subprocess.run([sys.executable, str(SERVERS_DIR / SERVER), *args], env=full,
                       capture_output=True, timeout=timeout, cwd=str(SESSION_DIR))
    return p.returncode, (p.stdout + p.stderr).decode(errors="replace")


# ---- hooks and the run's end ------------------------------------------------------

SRV_NAMES = ["CLIENTID", "TPSVCINFO", "tpadvertise", "tpunadvertise", "tprun", "tpreturn",
             "tpforward", "tpexit"]


def test_server_side_outside_a_server():
    # registered in this order
    assert [n for n in o.__dict__ if n in SRV_NAMES] == SRV_NAMES
    for cls in (o.TPSVCINFO, o.CLIENTID):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(RuntimeError, match="ATMI server not initialized"):
        o.tpadvertise("ECHO")
    with pytest.raises(AtmiException) as exc:
        o.tpadvertise("ECHO", "ECHO", lambda s, a: None)
    assert exc.value.code == o.TPEPROTO
    with pytest.raises(TypeError):
        o.tprun(object(), "not a list")

def test_hooks_args_and_clean_end(server, hooklog):
    assert o.tpcall("ECHO", {"data": {"T_STRING_FLD": "hi"}})[2]["data"] == {"T_STRING_FLD": ["hi"]}
    assert server.stop() == 0
    lines = hooks(hooklog)
    init = json.loads(lines[0][len("init "):])
    assert init[0].endswith(SERVER) and init[1:] == ["a1", "a 2"]
    # one dispatch thread: requests run on the main thread, no thread hooks
    assert [l for l in lines if l.startswith("thr")] == []
    assert lines[1:] == [
        "done", "tprun returned",
        "after server_none RuntimeError ATMI server not initialized",
        "after counted_released True",
    ]


def test_failing_tpsvrdone_still_releases_the_callables(start_server, hooklog):
    srv = start_server(SERVER, services=["ECHO"], env={"HOOKLOG": hooklog, "DONE": "raise"})
    assert srv.stop() == 0
    assert hooks(hooklog)[1:4] == ["done", "tprun returned",
                                   "after server_none RuntimeError ATMI server not initialized"]
    assert "after counted_released True" in hooks(hooklog)
    assert "Got exception at tpsvrdone" in srv.output() and "done went wrong" in srv.output()


@pytest.mark.parametrize("mode", ["fail", "raise", "badresult"])
def test_failing_tpsvrinit_makes_tprun_raise(mode, hooklog, private_rundir):
    code, out = run_to_end({"INIT": mode, "HOOKLOG": hooklog, "ORV_RUNDIR": str(private_rundir)})
    assert code == 0, out
    lines = hooks(hooklog)
    assert lines[0].startswith("init ")
    assert "done" not in lines
    assert lines[1] == "tprun raised %d" % o.TPESYSTEM
    assert lines[2] == "after server_none RuntimeError ATMI server not initialized"
    # what was advertised before the failure is gone with the callables
    assert lines[3] == "after counted_released " + ("True" if mode == "fail" else "n/a")
    left = [p for p in (private_rundir / "svc").rglob("*") if p.is_file()]
    assert left == [], "services left advertised"
    # the exception that stopped the start is the cause of tprun's
    cause = {"fail": "None", "raise": "RuntimeError('init went wrong')",
             "badresult": "TypeError('tpsvrinit returned str, not an integer')"}[mode]
    assert "tprun cause: " + cause in out.splitlines(), out
    if mode == "raise":
        # logged with its traceback, source lines included
        report = out[out.index("Got exception at tpsvrinit: RuntimeError: init went wrong"):]
        lines = report.splitlines()
        assert lines[1] == "Traceback (most recent call last):", out
        assert lines[2].startswith('  File "%s", line ' % (SERVERS_DIR / SERVER)), out
        assert lines[2].endswith(", in tpsvrinit") and lines[3] == '    raise RuntimeError("init went wrong")', out


# ---- how services answer --------------------------------------------------------------

def test_svcinfo_seen_by_the_service(server):
    info = reply_json("INFO", {"data": {"T_STRING_FLD": "x", "T_LONG_FLD": 5}})
    assert info["name"] == "INFO" and info["fname"] == "INFO"
    assert info["types"] == ["str", "str"] and info["cltid"] == "CLIENTID"
    assert info["data"] == ["buftype", "data"] and info["buftype"] == "UBF"
    assert info["set_name"].startswith("AttributeError")
    assert info["set_data"].startswith("AttributeError")
    assert info["set_other"].startswith("AttributeError")
    assert info["same_cltid"] is True and info["weakref"] == "ok"
    assert info["repr"].startswith("<orvane.TPSVCINFO object at 0x")
    assert info["changed"] == "changed in place"
    assert info["flags"] == 0
    # the record kept by the service stays readable in later requests
    kept = reply_json("KEPT")
    assert kept["name"] == "INFO" and kept["cltid"] == "CLIENTID"
    assert kept["data"]["data"]["T_LONG_FLD"] == [5]
    assert kept["data"]["data"]["T_STRING_2_FLD"] == "changed in place"


# The reply of a UBF request may be built in the request's own buffer: it
# must hold what the reply says, whatever size, type or call info.
@pytest.mark.parametrize("mode, callinfo, want", [
    ("echo", None, {"T_STRING_FLD": ["x"], "T_STRING_2_FLD": ["echo"]}),
    ("echo", {"T_SHORT_FLD": 5}, {"T_STRING_FLD": ["x"], "T_STRING_2_FLD": ["echo"]}),
    ("grow", None, {"T_STRING_FLD": ["x"], "T_STRING_2_FLD": ["grow"], "T_LONG_2_FLD": list(range(300))}),
    ("new", None, {"T_STRING_FLD": ["new"]}),
    ("new", {"T_SHORT_FLD": 5}, {"T_STRING_FLD": ["new"]}),
    ("string", None, "as text"),
])
def test_reply_shapes(server, mode, callinfo, want):
    req = {"data": {"T_STRING_FLD": "x", "T_STRING_2_FLD": mode}}
    if callinfo:
        req["callinfo"] = callinfo
    for _ in range(3):  # and again, in buffers the earlier calls left
        rv = o.tpcall("RESHAPE", req)
        assert (rv[0], rv[1]) == (0, 3) and rv[2]["data"] == want
        # call info comes back only when the reply carries it
        if mode == "echo" and callinfo:
            assert rv[2]["callinfo"] == {"T_SHORT_FLD": [5]}
        else:
            assert "callinfo" not in rv[2]


def test_reply_that_fails_to_convert(server):
    # the half-built reply is dropped: TPESVCERR, and the next call is served
    assert call_error("RESHAPE", {"data": {"T_STRING_FLD": "x", "T_STRING_2_FLD": "badfield"}}) == o.TPESVCERR
    rv = o.tpcall("RESHAPE", {"data": {"T_STRING_FLD": "y", "T_STRING_2_FLD": "echo"}})
    assert rv[2]["data"] == {"T_STRING_FLD": ["y"], "T_STRING_2_FLD": ["echo"]}


@pytest.mark.parametrize("args, kwargs, says", [
    ((o.TPSUCCESS, 0, "not a dict"), {}, "data must be dict, not str"),
    ((1.5, 0, {}), {}, "rval must be int, not float"),
    ((2 ** 40, 0, {}), {}, "rval is out of range"),
    ((o.TPSUCCESS, 0, {}), {"flags": "x"}, "flags must be int, not str"),
    ((o.TPSUCCESS,), {}, "tpreturn() missing required argument 'rcode'"),
    ((o.TPSUCCESS, 0, {}, 0, 0), {}, "tpreturn() takes at most 4 arguments"),
    ((o.TPSUCCESS, 0, {}), {"rcode": 1}, "tpreturn() got multiple values for argument 'rcode'"),
    ((o.TPSUCCESS, 0, {}), {"bogus": 1}, "tpreturn() got an unexpected keyword argument 'bogus'"),
])
def test_tpreturn_refuses_arguments_that_do_not_fit(args, kwargs, says):
    with pytest.raises(TypeError) as exc:
        o.tpreturn(*args, **kwargs)
    assert says in str(exc.value)


def test_replies_and_failures(server):
    buf = {"data": {"T_STRING_FLD": "payload", "T_LONG_FLD": [1, 2]}}
    ok = o.tpcall("ECHO", buf)
    assert (ok[0], ok[1]) == (0, 0) and ok[2]["data"] == {"T_STRING_FLD": ["payload"],
                                                          "T_LONG_FLD": [1, 2]}
    # TPFAIL: returned, not raised, with the reply buffer and the user code
    failed = o.tpcall("FAIL", buf)
    assert (failed[0], failed[1]) == (o.TPESVCFAIL, 7)
    assert failed[2]["data"]["T_STRING_FLD"] == ["payload"]
    # the error flag: the caller's call fails with the error given as rcode
    assert call_error("SOFTERR") == o.TPEPERM
    # a service that answers nothing, and one whose reply does not convert
    assert call_error("NOREPLY") == o.TPESVCERR
    assert call_error("BADREPLY") == o.TPESVCERR
    assert "returned without tpreturn or tpforward" in server.output()
    # NULL and empty UBF replies
    assert o.tpcall("ECHO", {})[2].get("buftype") in (None, "NULL")
    assert o.tpcall("ECHO", {"data": {}})[2]["data"] == {}


def test_exception_gives_svcerr_and_is_logged(server):
    assert call_error("RAISE") == o.TPESVCERR
    # and the server goes on
    assert o.tpcall("ECHO", {"data": "still here"})[2]["data"] == "still here"
    deadline = time.monotonic() + 5
    while "boom in RAISE" not in user_log_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "ValueError" in user_log_text() and "boom in RAISE" in user_log_text()
    out = server.output()
    assert "Got exception at tpreturn: " in out and "boom in RAISE" in out
    # both name the service and show where in its source it failed
    first = "ValueError: boom in RAISE (service [RAISE])"
    for text in (out, user_log_text()):
        report = text[text.index(first):].splitlines()
        assert report[1] == "Traceback (most recent call last):", text
        assert '    raise ValueError("boom in RAISE")' in report[2:6], text
        assert report[report.index('    raise ValueError("boom in RAISE")') + 1] == "ValueError: boom in RAISE"


@pytest.mark.parametrize("then", ["again", "raise"])
def test_what_a_service_does_after_its_answer(then, server):
    # the first answer is the one the caller gets; the server goes on
    rv = o.tpcall("AFTER", {"data": {"T_STRING_FLD": "first", "T_STRING_2_FLD": then}})
    assert (rv[0], rv[2]["data"]["T_STRING_FLD"]) == (0, ["first"])
    assert o.tpcall("ECHO", {"data": "next"})[2]["data"] == "next"
    if then == "raise":
        deadline = time.monotonic() + 5
        while "raised after the answer" not in server.output() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "raised after the answer" in server.output()


def test_forward_answers_the_original_caller(server):
    rv = o.tpcall("FWD", {"data": {"T_STRING_FLD": "a", "T_STRING_2_FLD": "ECHO"}})
    assert rv[2]["data"]["T_STRING_3_FLD"] == ["via FWD"]
    assert rv[2]["data"]["T_STRING_FLD"] == ["a"]
    # to a service that nobody advertises
    assert call_error("FWD", {"data": {"T_STRING_2_FLD": "NOBODY"}}) == o.TPESVCERR
    # to one that fails: its failure reaches the caller
    rv = o.tpcall("FWD", {"data": {"T_STRING_FLD": "b", "T_STRING_2_FLD": "FAIL"}})
    assert (rv[0], rv[1]) == (o.TPESVCFAIL, 7)


# ---- advertising ------------------------------------------------------------------------

def test_advertise_errors(server):
    r = reply_json("CHECKS")
    assert r["dup"] == "AtmiException %d" % o.TPEMATCH
    assert r["empty"] == "AtmiException %d" % o.TPEINVAL
    assert r["toolong"] == "AtmiException %d" % o.TPEINVAL
    assert r["slash"] == "AtmiException %d" % o.TPEINVAL
    assert r["missing"].startswith("AttributeError")
    assert r["notcallable"].startswith("TypeError") and "is not an instance of" in r["notcallable"]
    assert r["none"].startswith("TypeError")
    assert r["unadv_unknown"] == "AtmiException %d" % o.TPENOENT
    assert r["limit"] == "AtmiException %d" % o.TPELIMIT
    # the server advertises 23 services of its own: 48 in all
    assert r["advertised_before_limit"] == 48 - 23
    assert "X00" not in domain_services()


def test_shared_function_name_and_unadvertise(server):
    # "F" was stored with the first callable; both services use it
    assert reply_json("SHARED_A") == {"by": "f", "name": "SHARED_A"}
    assert reply_json("SHARED_B") == {"by": "f", "name": "SHARED_B"}
    # ALIAS shares function ECHOFN: withdrawing the service ECHOFN keeps the
    # callable while ALIAS still uses it
    assert o.tpcall("ALIAS", {"data": "a"})[2]["data"] == "a"
    assert reply_json("UNADV", {"data": {"T_STRING_FLD": "ECHOFN"}}) == "ok"
    assert call_error("ECHOFN") == o.TPENOENT
    assert o.tpcall("ALIAS", {"data": "b"})[2]["data"] == "b"
    # withdrawing SHARED_A leaves the entry "F" for SHARED_B
    assert reply_json("UNADV", {"data": {"T_STRING_FLD": "SHARED_A"}}) == "ok"
    assert call_error("SHARED_A") == o.TPENOENT
    assert reply_json("SHARED_B") == {"by": "f", "name": "SHARED_B"}
    assert reply_json("UNADV", {"data": {"T_STRING_FLD": "SHARED_A"}}) == \
        "AtmiException %d" % o.TPENOENT
    # a service that withdrew itself is refused by the server that ran it last
    assert reply_json("UNADV", {"data": {"T_STRING_FLD": "UNADV"}}) == "ok"
    assert call_error("UNADV") == o.TPENOENT


# ---- dispatch threads ----------------------------------------------------------------------

def test_dispatch_threads_run_requests_side_by_side(start_server, hooklog):
    srv = start_server(SERVER, services=["SLOW"], env={"HOOKLOG": hooklog, "ORV_THREADS": "3"})
    cds = [o.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 0.8}}) for _ in range(3)]
    threads = {o.tpgetrply(cd)[2]["data"]["T_LONG_2_FLD"][0] for cd in cds}
    # three requests sleeping at once can only be on three threads
    assert len(threads) == 3
    assert srv.stop() == 0
    lines = hooks(hooklog)
    started = {l.split()[1] for l in lines if l.startswith("thrinit")}
    ended = {l.split()[1] for l in lines if l.startswith("thrdone")}
    assert len(started) == 3 and started == ended
    # the thread hooks run between the init and the done hook
    assert lines[0].startswith("init ")
    assert max(i for i, l in enumerate(lines) if l.startswith("thr")) < lines.index("done")


def test_computing_requests_take_turns_on_one_thread(start_server, hooklog):
    start_server(SERVER, services=["SPIN"], env={"HOOKLOG": hooklog, "ORV_THREADS": "4"})
    for _ in range(3):  # past the first requests of the process, which may wait for its pages
        o.tpcall("SPIN", {"data": {"T_DOUBLE_FLD": 0.001}})
    cds = [o.tpacall("SPIN", {"data": {"T_DOUBLE_FLD": 0.001}}) for _ in range(6)]
    threads = [o.tpgetrply(cd)[2]["data"]["T_LONG_2_FLD"][0] for cd in cds]
    # side by side they would only queue for the interpreter lock
    assert max(threads.count(t) for t in threads) >= 5, threads


def test_waiting_services_do_not_hold_up_the_others(start_server, hooklog):
    start_server(SERVER, services=["SPIN", "CALL", "ECHO"], env={"HOOKLOG": hooklog, "ORV_THREADS": "2"})
    # a service waiting for a call to its own server: that call runs beside it
    rv = o.tpcall("CALL", {"data": {"T_STRING_2_FLD": "ECHO", "T_STRING_FLD": "inner"}})
    assert rv[2]["data"]["T_STRING_FLD"] == ["inner"]
    # a long computing request: the others get their turn long before it ends
    cd = o.tpacall("SPIN", {"data": {"T_DOUBLE_FLD": 3.0}})
    time.sleep(0.2)
    started = time.monotonic()
    assert o.tpcall("ECHO", {"data": {"T_STRING_FLD": "quick"}})[2]["data"]["T_STRING_FLD"] == ["quick"]
    assert time.monotonic() - started < 1.5
    o.tpgetrply(cd)


def test_failing_thread_init_stops_the_start(hooklog, private_rundir):
    code, out = run_to_end({"THRINIT": "fail", "ORV_THREADS": "2", "HOOKLOG": hooklog,
                            "ORV_RUNDIR": str(private_rundir)})
    lines = hooks(hooklog)
    assert "tprun raised %d" % o.TPESYSTEM in lines
    # tpsvrinit had succeeded, so tpsvrdone cleans up
    assert "done" in lines


@pytest.mark.parametrize("value", ["0", "abc", "100000"])
def test_bad_thread_setting_refused(value, hooklog, private_rundir):
    code, out = run_to_end({"ORV_THREADS": value, "HOOKLOG": hooklog,
                            "ORV_RUNDIR": str(private_rundir)})
    assert "tprun raised %d" % o.TPEINVAL in hooks(hooklog)
    # the reason comes with the exception
    raised = [l for l in out.splitlines() if l.startswith("tprun raised: ")]
    assert len(raised) == 1 and "ORV_THREADS" in raised[0], out


# ---- shutdown ---------------------------------------------------------------------------------

def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_finishes_the_request_in_flight(sig, start_server, hooklog):
    srv = start_server(SERVER, services=["SLOW"], env={"HOOKLOG": hooklog})
    cd = o.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 1.0, "T_STRING_FLD": "slow"}})
    time.sleep(0.3)
    cpu = cpu_seconds(srv.proc.pid)
    srv.signal(sig)
    time.sleep(0.5)
    # the signal waits for the sleeping request: nobody spins on it meanwhile
    assert cpu_seconds(srv.proc.pid) - cpu < 0.25
    rv = o.tpgetrply(cd)
    assert rv[2]["data"]["T_STRING_FLD"] == ["slow"]
    assert srv.proc.wait(10) == 0
    lines = hooks(hooklog)
    assert lines.index("done") + 1 == lines.index("tprun returned")
    assert "SLOW" not in domain_services()


@pytest.mark.parametrize("svc", ["EXIT", "TPEXIT"])
def test_exit_from_a_service(svc, start_server, hooklog):
    srv = start_server(SERVER, services=[svc], env={"HOOKLOG": hooklog})
    rv = o.tpcall(svc, {"data": {"T_STRING_FLD": "bye"}})
    # TPEXIT fails the call; tpexit() lets the reply through
    assert rv[0] == (o.TPESVCFAIL if svc == "EXIT" else 0)
    assert rv[2]["data"]["T_STRING_FLD"] == ["bye"]
    assert srv.proc.wait(10) == 0
    assert "done" in hooks(hooklog)


def test_expired_requests_are_dropped(start_server, run_clients, hooklog):
    srv = start_server(SERVER, services=["SLOW", "ECHO"],
                       env={"HOOKLOG": hooklog, "ORV_DEBUG": "orv=3"})
    (codes,) = run_clients(_slow_then_late_echo, [()], env={"ORV_TOUT": "1"})
    assert codes == [o.TPETIME, 0]
    deadline = time.monotonic() + 5
    while "dropped: its deadline passed" not in srv.output() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "request for [ECHO]" in srv.output() and "dropped: its deadline passed" in srv.output()


def _slow_then_late_echo():
    """Client: an echo queued behind a 2 s request times out after 1 s; the
    server drops it unserved once it gets to it."""
    import orvane as o
    o.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 2.0}}, o.TPNOREPLY)
    codes = []
    try:
        o.tpcall("ECHO", {"data": {"T_STRING_FLD": "late"}})
        codes.append(0)
    except o.AtmiException as e:
        codes.append(e.code)
    time.sleep(1.5)
    codes.append(o.tpcall("ECHO", {"data": {"T_STRING_FLD": "next"}})[0])
    return codes


def _echo_until_gone(seconds, started_dir):
    """Client: echoes until the service is gone; the outcome of every call.
    Leaves a file in started_dir after its first answered call."""
    import collections
    import orvane as o
    seen = collections.Counter()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            rv = o.tpcall("ECHO", {"data": {"T_LONG_FLD": 1}})
            seen["ok" if rv[2]["data"] == {"T_LONG_FLD": [1]} else "wrong reply"] += 1
            if seen["ok"] == 1:
                open(os.path.join(started_dir, str(os.getpid())), "w").close()
        except o.AtmiException as e:
            seen[e.code] += 1
            if e.code == o.TPENOENT:
                break
    return dict(seen)


@pytest.mark.parametrize("threads", ["1", "4"])
def test_stop_under_load_leaves_no_call_hanging(threads, start_server, run_clients, hooklog, tmp_path):
    srv = start_server(SERVER, services=["ECHO"], env={"HOOKLOG": hooklog, "ORV_THREADS": threads})
    started = tmp_path / "started"
    started.mkdir()

    def stop_once_all_call():
        # a loaded machine starts clients late: stop only once each is calling
        until = time.monotonic() + 30
        while len(os.listdir(started)) < 4 and time.monotonic() < until:
            time.sleep(0.05)
        time.sleep(0.3)
        srv.signal(signal.SIGTERM)

    stopper = threading.Thread(target=stop_once_all_call)
    stopper.start()
    outcomes = run_clients(_echo_until_gone, [(40, str(started))] * 4, env={"ORV_TOUT": "5"})
    stopper.join()
    assert srv.proc.wait(10) == 0
    for seen in outcomes:
        assert seen.get("ok", 0) > 0
        # every call was answered, or refused once the server had gone: no
        # time-outs, no wrong replies
        assert set(seen) <= {"ok", o.TPENOENT, o.TPESVCERR}, seen
        assert seen.get(o.TPENOENT) == 1, seen
    assert "done" in hooks(hooklog)
