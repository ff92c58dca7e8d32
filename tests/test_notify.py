"""Unsolicited notifications between real processes: tpnotify (with TPACK),
tpbroadcast, per-context handlers set with tpsetunsol and run during
blocking calls or tpchkunsol, TPU_IGN, and handlers that raise."""
import gc
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
import weakref

import pytest

import orvane
from conftest import CHILD_PYTHONPATH, SERVERS_DIR

SERVICES = ("NOTIFY", "REGISTER", "NOTIFYTO", "BCAST")


@pytest.fixture(scope="module")
def notify_server(start_module_server):
    return start_module_server("notify_server.py", services=SERVICES)


def texts(got):
    return [d["data"]["T_STRING_FLD"][0] for d in got]


def run_in_thread(fn):
    """fn() on a thread of its own (so in a context of its own)."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # handed to the test
            out["error"] = e
    t = threading.Thread(target=body)
    t.start()
    t.join(60)
    assert not t.is_alive()
    if "error" in out:
        raise out["error"]
    return out.get("value")


def _by_tpcall(req):
    return orvane.tpcall("NOTIFY", req).tperrno


def _by_tpgetrply(req):
    cd = orvane.tpacall("NOTIFY", req)
    return orvane.tpgetrply(cd).tperrno


@pytest.mark.parametrize("call", [_by_tpcall, _by_tpgetrply])
def test_handler_runs_during_the_call_that_caused_it(notify_server, call):
    def body():
        got = []
        orvane.tpsetunsol(got.append)
        assert call({"data": {"T_STRING_FLD": "hi", "T_LONG_2_FLD": 2}}) == 0
        return got
    got = run_in_thread(body)
    assert texts(got) == ["hi", "hi"]
    assert [d["data"]["T_LONG_FLD"][0] for d in got] == [0, 1]
    assert got[0]["buftype"] == "UBF"


def test_replaced_handler_alone_runs_and_is_released(notify_server):
    class Handler:
        def __init__(self):
            self.got = []

        def __call__(self, data):
            self.got.append(data)

    def body():
        h1, h2 = Handler(), Handler()
        ref1 = weakref.ref(h1)
        orvane.tpsetunsol(h1)
        orvane.tpsetunsol(h2)
        del h1
        gc.collect()
        orvane.tpcall("NOTIFY", {"data": {"T_STRING_FLD": "x"}})
        return ref1() is None, texts(h2.got)
    released, got2 = run_in_thread(body)
    assert released
    assert got2 == ["x"]


def test_tpchkunsol_with_nothing_pending():
    def body():
        before = orvane.tpchkunsol()  # no endpoint yet
        orvane.tpinit()
        orvane.tpsetunsol(lambda d: None)
        return before, orvane.tpchkunsol()
    assert run_in_thread(body) == (0, 0)


def test_tpack_returns_once_the_client_took_it(notify_server):
    def body():
        got = []
        orvane.tpsetunsol(got.append)
        tperrno, urcode, _ = orvane.tpcall(
            "NOTIFY", {"data": {"T_STRING_FLD": "ack me", "T_LONG_FLD": orvane.TPACK}})
        return tperrno, urcode, texts(got)
    assert run_in_thread(body) == (0, 0, ["ack me"])


def test_handler_that_raises_is_reported_and_the_process_goes_on(notify_server):
    def body():
        calls = []

        def handler(data):
            calls.append(data)
            if len(calls) == 1:
                raise RuntimeError("handler broke on purpose")
        orvane.tpsetunsol(handler)
        r1 = orvane.tpcall("NOTIFY", {"data": {"T_STRING_FLD": "one"}})
        r2 = orvane.tpcall("NOTIFY", {"data": {"T_STRING_FLD": "two"}})
        return r1.tperrno, r2.tperrno, texts(calls)
    assert run_in_thread(body) == (0, 0, ["one", "two"])
    ulogs = list(pathlib.Path(os.environ["ORV_ULOG"]).glob("ULOG.*"))
    assert any("handler broke on purpose" in p.read_text(errors="replace") for p in ulogs)


def test_tpu_ign_drops_messages_but_acknowledges_them(notify_server):
    def body():
        got = []
        orvane.tpinit(orvane.TPU_IGN)
        orvane.tpsetunsol(got.append)
        tperrno, _, _ = orvane.tpcall(
            "NOTIFY", {"data": {"T_STRING_FLD": "ignored", "T_LONG_FLD": orvane.TPACK}})
        return tperrno, got
    assert run_in_thread(body) == (0, [])


def test_context_without_handler_drops_the_message(notify_server):
    def body():
        tperrno, _, _ = orvane.tpcall("NOTIFY", {"data": {"T_STRING_FLD": "nobody"}})
        got = []
        orvane.tpsetunsol(got.append)
        return tperrno, orvane.tpchkunsol(), got
    assert run_in_thread(body) == (0, 0, [])


def test_tpnotify_refuses_none():
    with pytest.raises(TypeError):
        orvane.tpnotify(None, {"data": "x"})


def test_notification_reaches_its_own_context_among_several_in_a_process(notify_server):
    """Two threads with contexts of their own; each message runs the handler
    of the context it was sent to, on that context's thread."""
    ready = threading.Barrier(3)
    stop = threading.Event()
    results = {}

    def client(name):
        got = []
        orvane.tpsetunsol(lambda d: got.append((threading.current_thread().name, d)))
        orvane.tpcall("REGISTER", {"data": {"T_STRING_FLD": name}})
        ready.wait(30)
        while not stop.is_set():
            orvane.tpchkunsol()
            time.sleep(0.005)
        orvane.tpchkunsol()
        results[name] = [(thread, d["data"]["T_STRING_FLD"][0]) for thread, d in got]

    threads = [threading.Thread(target=client, args=(n,), name=n) for n in ("a", "b")]
    for t in threads:
        t.start()
    ready.wait(30)
    for to, text in (("b", "for b"), ("a", "for a"), ("b", "b again")):
        r = orvane.tpcall("NOTIFYTO", {"data": {"T_STRING_FLD": text, "T_STRING_2_FLD": to,
                                                "T_LONG_FLD": orvane.TPACK}})
        assert r.tperrno == 0
    stop.set()
    for t in threads:
        t.join(30)
    assert results == {"a": [("a", "for a")], "b": [("b", "for b"), ("b", "b again")]}


class Clients:
    """unsol_client.py processes, possibly under other program names."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.procs = []

    def start(self, name, prog="unsol_client", flags=0):
        script = self.tmp_path / f"{prog}.py"
        if not script.exists():
            shutil.copy(SERVERS_DIR / "unsol_client.py", script)
        env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH)
        p = subprocess.Popen([sys.executable, str(script), name, str(flags)], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        assert p.stdout.readline().strip() == "ready"
        return p

    def finish(self, p):
        p.stdin.close()
        out = p.stdout.read()
        assert p.wait(30) == 0
        return json.loads(out)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()


@pytest.fixture
def clients(tmp_path):
    c = Clients(tmp_path)
    yield c
    c.close()


def test_notifications_reach_the_right_client_process(notify_server, clients):
    procs = {n: clients.start(n) for n in ("p1", "p2", "p3")}
    for to, text in (("p2", "two"), ("p1", "one"), ("p2", "two again")):
        r = orvane.tpcall("NOTIFYTO", {"data": {"T_STRING_FLD": text, "T_STRING_2_FLD": to,
                                                "T_LONG_FLD": orvane.TPACK}})
        assert r.tperrno == 0
    assert {n: clients.finish(p) for n, p in procs.items()} == {
        "p1": ["one"], "p2": ["two", "two again"], "p3": []}


def test_notify_to_a_client_that_is_gone(notify_server, clients):
    p = clients.start("leaver")
    clients.finish(p)
    r = orvane.tpcall("NOTIFYTO", {"data": {"T_STRING_FLD": "late", "T_STRING_2_FLD": "leaver"}})
    assert (r.tperrno, r.tpurcode) == (orvane.TPESVCFAIL, orvane.TPENOENT)


def test_tpack_to_a_client_that_does_not_take_it_times_out(notify_server, clients):
    """The client is registered but never waits at its endpoint."""
    script = ("import orvane, sys, time\n"
              "orvane.tpcall('REGISTER', {'data': {'T_STRING_FLD': 'sleeper'}})\n"
              "print('ready', flush=True)\nsys.stdin.read()\n")
    env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH)
    p = subprocess.Popen([sys.executable, "-c", script], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    clients.procs.append(p)
    assert p.stdout.readline().strip() == "ready"
    started = time.monotonic()
    r = orvane.tpcall("NOTIFYTO", {"data": {"T_STRING_FLD": "wake up", "T_STRING_2_FLD": "sleeper",
                                            "T_LONG_FLD": orvane.TPACK, "T_LONG_3_FLD": 1}})
    took = time.monotonic() - started
    assert (r.tperrno, r.tpurcode) == (orvane.TPESVCFAIL, orvane.TPETIME)
    assert took < 5
    p.stdin.close()
    p.wait(30)


def test_notify_to_a_stopped_client_does_not_block_the_sender(notify_server, clients):
    """A stopped client's socket fills up: with TPNOBLOCK the sender fails at
    once (unless a message was already half sent); without, what does not fit
    waits in the connection's queue and the sender goes on at once."""
    import signal
    p = clients.start("stopped")
    os.kill(p.pid, signal.SIGSTOP)
    try:
        big = "x" * 60000
        for flags in (orvane.TPNOBLOCK, 0):
            started = time.monotonic()
            r = orvane.tpcall("NOTIFYTO", {"data": {
                "T_STRING_FLD": big, "T_STRING_2_FLD": "stopped", "T_LONG_FLD": flags,
                "T_LONG_2_FLD": 200, "T_LONG_3_FLD": 1}})
            if flags:
                assert r.tperrno == orvane.TPESVCFAIL
                assert r.tpurcode in (orvane.TPEBLOCK, orvane.TPETIME)
            else:
                assert r.tperrno == 0
            assert time.monotonic() - started < 5
    finally:
        os.kill(p.pid, signal.SIGCONT)


@pytest.mark.parametrize("lmid, cltname, flags, want", [
    (None, None, 0, {"alpha", "beta", "gamma"}),
    ("", "", 0, {"alpha", "beta", "gamma"}),
    ("1", "bcast_alpha", 0, {"alpha"}),
    ("2", "bcast_alpha", 0, set()),
    (None, "bcast_a", 0, set()),
    (None, "bcast_(alpha|beta)", orvane.TPREGEXMATCH, {"alpha", "beta"}),
    ("[0-9]+", "bcast_.*", orvane.TPREGEXMATCH, {"alpha", "beta", "gamma"}),
    (None, "bcast_a", orvane.TPREGEXMATCH, set()),
])
def test_broadcast_matches_node_and_program(notify_server, clients, lmid, cltname, flags, want):
    procs = {n: clients.start("-", prog=f"bcast_{n}") for n in ("alpha", "beta", "gamma")}
    data = {"T_STRING_FLD": "all hands", "T_LONG_FLD": flags}
    if lmid is not None:
        data["T_STRING_2_FLD"] = lmid
    if cltname is not None:
        data["T_STRING_3_FLD"] = cltname
    r = orvane.tpcall("BCAST", {"data": data})
    assert r.tperrno == 0
    got = {n: clients.finish(p) for n, p in procs.items()}
    assert got == {n: (["all hands"] if n in want else []) for n in procs}


def test_broadcast_refuses_a_bad_regular_expression(notify_server):
    r = orvane.tpcall("BCAST", {"data": {"T_STRING_FLD": "x", "T_STRING_3_FLD": "(",
                                         "T_LONG_FLD": orvane.TPREGEXMATCH}})
    assert (r.tperrno, r.tpurcode) == (orvane.TPESVCFAIL, orvane.TPEINVAL)


def test_a_client_busy_with_quick_calls_still_takes_notifications(notify_server, start_server):
    """Its calls' answers keep coming on one connection; a notification from
    another process must not wait behind them."""
    start_server("echo_server.py", services=("BUSYECHO",), env={"SERVICES": "BUSYECHO"})
    script = ("import json, orvane, time\n"
              "got = []\n"
              "orvane.tpsetunsol(lambda d: got.append(d['data']['T_STRING_FLD'][0]))\n"
              "orvane.tpcall('REGISTER', {'data': {'T_STRING_FLD': 'busy'}})\n"
              "print('ready', flush=True)\n"
              "calls, until = 0, time.monotonic() + 30\n"
              "while not got and time.monotonic() < until:\n"
              "    orvane.tpcall('BUSYECHO', {'data': {'T_STRING_FLD': 'x'}})\n"
              "    calls += 1\n"
              "print(json.dumps([got, calls]), flush=True)\n")
    env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH)
    p = subprocess.Popen([sys.executable, "-c", script], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        time.sleep(0.3)  # well into its calls
        started = time.monotonic()
        r = orvane.tpcall("NOTIFYTO", {"data": {"T_STRING_FLD": "between calls", "T_STRING_2_FLD": "busy",
                                                "T_LONG_FLD": orvane.TPACK}})
        took = time.monotonic() - started
        got, calls = json.loads(p.stdout.readline())
    finally:
        p.kill()
        p.wait()
    assert (r.tperrno, r.tpurcode) == (0, 0)
    assert got == ["between calls"] and calls > 0
    assert took < 2
