"""Servers that die, stall, restart or receive garbage, seen by real clients."""
import os
import signal
import socket
import struct
import threading
import time

import pytest

import orvane

from conftest import UNDER_ASAN
from orvane import AtmiException


def call_code(svc, buf, flags=0):
    """The error code of a call that must fail."""
    with pytest.raises(AtmiException) as exc:
        orvane.tpcall(svc, buf, flags)
    return exc.value.code


def test_server_killed_during_call_gives_svcerr_at_once(start_server):
    srv = start_server("slow_server.py", services=["SLOW"])
    outcome = {}

    def caller():
        t0 = time.monotonic()
        try:
            orvane.tpcall("SLOW", {"data": {"T_DOUBLE_FLD": 30.0}})
            outcome["code"] = 0
        except AtmiException as e:
            outcome["code"] = e.code
        outcome["ended"] = time.monotonic()
        outcome["started"] = t0

    th = threading.Thread(target=caller)
    th.start()
    time.sleep(0.3)  # the request is in the service now
    # a second, asynchronous call queued behind it fails the same way
    cd = orvane.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 0.0}})
    time.sleep(0.2)
    killed = time.monotonic()
    srv.kill()
    th.join(5)
    assert not th.is_alive(), "caller still blocked 5 s after the server died"
    assert outcome["code"] == orvane.TPESVCERR
    assert outcome["ended"] - killed < 1.0
    with pytest.raises(AtmiException) as exc:
        orvane.tpgetrply(cd)
    assert exc.value.code == orvane.TPESVCERR


def test_timeout_then_late_reply_is_dropped(start_server):
    start_server("slow_server.py", services=["SLOW"])
    saved = orvane.tptoutget()
    orvane.tptoutset(2)
    try:
        t0 = time.monotonic()
        code = call_code("SLOW", {"data": {"T_DOUBLE_FLD": 3.0, "T_STRING_FLD": "late"}})
        waited = time.monotonic() - t0
        assert code == orvane.TPETIME
        assert 1.8 <= waited < 3.0
        # The late reply arrives while this call waits; it must not be taken
        # for this call's reply.
        tperrno, _, reply = orvane.tpcall("SLOW", {"data": {"T_STRING_FLD": "next"}})
        assert tperrno == 0 and reply["data"]["T_STRING_FLD"] == ["next"]
        # nor for anybody's reply later
        with pytest.raises(AtmiException):
            orvane.tpgetrply(0, orvane.TPGETANY | orvane.TPNOBLOCK)
    finally:
        orvane.tptoutset(saved)


def test_request_past_its_deadline_is_not_run(start_server):
    start_server("slow_server.py", services=["SLOW"])
    saved = orvane.tptoutget()
    orvane.tptoutset(1)
    try:
        assert call_code("SLOW", {"data": {"T_DOUBLE_FLD": 2.5}}) == orvane.TPETIME
        # queued behind the slow one, it is read after its deadline
        cd = orvane.tpacall("SLOW", {"data": {"T_STRING_FLD": "expired"}})
        with pytest.raises(AtmiException) as exc:
            orvane.tpgetrply(cd)
        assert exc.value.code == orvane.TPETIME
        orvane.tpcancel(cd)  # a timed-out tpgetrply keeps its descriptor
    finally:
        orvane.tptoutset(saved)
    _, _, reply = orvane.tpcall("SLOW", {"data": {"T_STRING_FLD": "last"}})
    assert reply["data"]["T_STRING_FLD"] == ["last"]
    assert reply["data"]["T_LONG_2_FLD"] == [2], "the expired request was run"


def test_tpnotime_outlasts_the_timeout(start_server):
    start_server("slow_server.py", services=["SLOW"])
    saved = orvane.tptoutget()
    orvane.tptoutset(1)
    try:
        tperrno, _, reply = orvane.tpcall("SLOW", {"data": {"T_DOUBLE_FLD": 1.5}}, orvane.TPNOTIME)
        assert tperrno == 0 and reply["data"]["T_DOUBLE_FLD"] == [1.5]
    finally:
        orvane.tptoutset(saved)


def test_client_gone_before_its_reply_does_not_hurt_server(start_server, run_clients):
    srv = start_server("slow_server.py", services=["SLOW"])
    run_clients(_call_and_vanish, [()])
    tperrno, _, reply = orvane.tpcall("SLOW", {"data": {"T_STRING_FLD": "after"}})
    assert tperrno == 0 and reply["data"]["T_STRING_FLD"] == ["after"]
    assert srv.alive()


def _call_and_vanish():
    # ends (and its endpoint with it) before the reply comes
    return orvane.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 0.5}})


# ---- garbage on a server's socket ---------------------------------------------------

# The frame layout of the transport: u32 length, then a 64-byte header.
HEADER = struct.Struct("<IHHIiQqiqiiBBBBII")
MAGIC, VERSION = 0x4656524F, 2
FK_HELLO, FK_CALL = 1, 2


def frame(kind, svc=b"", reply_to=b"", client_id=b"", body=b"", magic=MAGIC, version=VERSION,
          lens=None):
    names = svc + reply_to + client_id
    ls, lr, lc = lens or (len(svc), len(reply_to), len(client_id))
    head = HEADER.pack(magic, version, kind, 0, 1, 1, 0, 0, 0, 0, 0, ls, lr, lc, 0, 0, len(body))
    return struct.pack("<I", len(head) + len(names) + len(body)) + head + names + body


FAKE_EP = f"c{os.getpid()}-77".encode()
HELLO = frame(FK_HELLO, reply_to=FAKE_EP)

GARBAGE = [
    pytest.param(b"\xff" * 100, id="length-out-of-range"),
    pytest.param(b"GET / HTTP/1.0\r\n\r\n" + b"x" * 100, id="text"),
    pytest.param(frame(FK_CALL, magic=0x12345678), id="bad-magic"),
    pytest.param(frame(FK_CALL, version=99), id="bad-version"),
    pytest.param(frame(999), id="unknown-kind"),
    pytest.param(frame(FK_CALL, svc=b"ECHO", lens=(200, 0, 0)), id="name-too-long"),
    pytest.param(frame(FK_CALL, svc=b"ECHO", lens=(2, 0, 0)), id="lengths-disagree"),
    pytest.param(HELLO + frame(FK_CALL, svc=b"EC\x00HO", reply_to=FAKE_EP), id="nul-in-name"),
    pytest.param(HELLO + frame(FK_CALL, svc=b"ECHO", reply_to=b"../../x"), id="path-as-endpoint"),
]


def _endpoint_path(srv):
    return str(srv.rundir / "ep" / f"s{srv.pid}")


def _closed_by_peer(sock, timeout=3.0):
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@pytest.fixture(scope="module")
def echo_server(start_module_server):
    return start_module_server("echo_server.py", services=["ECHO", "ECHOPID"])


@pytest.mark.parametrize("garbage", GARBAGE)
def test_garbage_closes_that_connection_only(echo_server, garbage):
    # a client with a cached connection before and after
    assert orvane.tpcall("ECHO", {"data": "before"}).data["data"] == "before"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(_endpoint_path(echo_server))
        s.sendall(garbage)
        assert _closed_by_peer(s), "server kept a connection that sent garbage"
    assert echo_server.alive()
    assert orvane.tpcall("ECHO", {"data": "after"}).data["data"] == "after"


def test_garbage_body_in_valid_frame_is_refused(echo_server):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(_endpoint_path(echo_server))
        s.sendall(HELLO + frame(FK_CALL, svc=b"ECHO", reply_to=FAKE_EP,
                                client_id=b"1:" + FAKE_EP, body=os.urandom(300)))
        # either the connection is closed or a reply says the call failed;
        # never a success
        s.settimeout(3.0)
        data = b""
        try:
            while len(data) < 4 + HEADER.size:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        if len(data) >= 4 + HEADER.size:
            fields = HEADER.unpack_from(data, 4)
            kind, rval, err = fields[2], fields[7], fields[9]
            assert kind == 3 and (err != 0 or rval != orvane.TPSUCCESS)
    assert echo_server.alive()
    assert orvane.tpcall("ECHO", {"data": "after"}).data["data"] == "after"


def test_stalled_connection_does_not_block_others(echo_server):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(_endpoint_path(echo_server))
        s.sendall(HELLO[:10])  # half a frame, then silence
        t0 = time.monotonic()
        for i in range(20):
            assert orvane.tpcall("ECHO", {"data": f"m{i}"}).data["data"] == f"m{i}"
        assert time.monotonic() - t0 < 2.0
        s.sendall(frame(999)[:30])
    assert echo_server.alive()


# ---- frames that claim to be huge --------------------------------------------------

BODY_MAX = 64 << 20


def claimed_call(body_len):
    """The start of a call frame whose body is to be body_len bytes long."""
    svc = b"ECHO"
    head = HEADER.pack(MAGIC, VERSION, FK_CALL, 0, 1, 1, 0, 0, 0, 0, 0, len(svc), 0, 0, 0, 0, body_len)
    return struct.pack("<I", len(head) + len(svc) + body_len) + head + svc


def _status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {key} for pid {pid}")


def test_claimed_frame_sizes_cost_no_memory(echo_server):
    path = _endpoint_path(echo_server)
    vm_before = _status(echo_server.pid, "VmSize")
    rss_before = _status(echo_server.pid, "VmRSS")
    socks = []
    try:
        for _ in range(20):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            socks.append(s)
            s.connect(path)
            s.sendall(claimed_call(BODY_MAX) + b"\0" * 65536)
        # the server has read those bytes by the time it answers these
        for i in range(5):
            assert orvane.tpcall("ECHO", {"data": f"m{i}"}).data["data"] == f"m{i}"
        vm_grown = _status(echo_server.pid, "VmSize") - vm_before
        rss_grown = _status(echo_server.pid, "VmRSS") - rss_before
        assert vm_grown < 32 << 20, f"address space grew by {vm_grown >> 20} MiB"
        assert rss_grown < 16 << 20, f"resident memory grew by {rss_grown >> 20} MiB"
    finally:
        for s in socks:
            s.close()
    assert echo_server.alive()


@pytest.mark.skipif(UNDER_ASAN, reason="ASan ends the process where operator new would throw bad_alloc")
def test_out_of_memory_closes_only_that_connection(start_server):
    srv = start_server("limited_server.py", services=["ECHO"], env={"HEADROOM_MB": "128"})
    path = _endpoint_path(srv)
    chunk = b"\1" * (1 << 20)
    outcome = []

    def flood():
        # 48 MiB of a 64 MiB message on each of several connections: more
        # than the server may hold at once
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(path)
                s.sendall(claimed_call(BODY_MAX))
                for _ in range(48):
                    s.sendall(chunk)
                outcome.append("sent")
                _closed_by_peer(s, timeout=2.0)
            except (BrokenPipeError, ConnectionResetError):
                outcome.append("closed")

    floods = [threading.Thread(target=flood) for _ in range(6)]
    for t in floods:
        t.start()
    for t in floods:
        t.join(60)
    assert len(outcome) == 6
    assert "closed" in outcome, "no connection was closed for lack of memory"
    assert srv.alive(), srv.describe()
    for i in range(5):
        assert orvane.tpcall("ECHO", {"data": f"m{i}"}).data["data"] == f"m{i}"
    assert "out of memory" in srv.output()
    assert srv.stop() == 0
    assert "tpsvrdone" in srv.output()


# ---- restarts --------------------------------------------------------------------

@pytest.mark.parametrize("how", ["sigterm", "sigkill"])
def test_restarted_server_is_found_again(start_server, how):
    env = {"SERVICES": "ECHOR", "PIDSERVICE": "ECHOPIDR"}
    first = start_server("echo_server.py", services=["ECHOR", "ECHOPIDR"], env=env)
    assert orvane.tpcall("ECHOPIDR", {"data": {}}).data["data"]["T_LONG_2_FLD"] == [first.pid]
    if how == "sigterm":
        assert first.stop() == 0
    else:
        first.kill()
    # nobody provides it now: refused at once, not after a time-out
    t0 = time.monotonic()
    assert call_code("ECHOR", {"data": {}}) == orvane.TPENOENT
    assert time.monotonic() - t0 < 1.0
    second = start_server("echo_server.py", services=["ECHOR", "ECHOPIDR"], env=env)
    assert orvane.tpcall("ECHOPIDR", {"data": {}}).data["data"]["T_LONG_2_FLD"] == [second.pid]
    assert orvane.tpcall("ECHOR", {"data": "again"}).data["data"] == "again"


def test_stop_finishes_request_in_flight(start_server):
    srv = start_server("slow_server.py", services=["SLOW"])
    cd = orvane.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 1.0, "T_STRING_FLD": "inflight"}})
    time.sleep(0.3)
    srv.signal(signal.SIGTERM)
    tperrno, _, reply, _ = orvane.tpgetrply(cd)
    assert tperrno == 0 and reply["data"]["T_STRING_FLD"] == ["inflight"]
    assert srv.proc.wait(10) == 0


def test_call_survives_the_death_of_the_server_that_passed_it_on(start_server):
    """The forwarding server tells the caller where the call went, so its
    end no longer ends the call: the server working on it answers."""
    start_server("slow_server.py", services=["SLOW"])
    fwd = start_server("forward_server.py", services=["FWD"], env={"FORWARD_TO": "SLOW"})
    outcome = {}

    def caller():
        try:
            outcome["reply"] = orvane.tpcall("FWD", {"data": {"T_DOUBLE_FLD": 1.0, "T_STRING_FLD": "tag"}})
        except AtmiException as e:
            outcome["code"] = e.code

    th = threading.Thread(target=caller)
    th.start()
    time.sleep(0.4)  # forwarded, and SLOW is sleeping on it
    fwd.kill()
    th.join(10)
    assert not th.is_alive()
    assert "code" not in outcome, outcome
    tperrno, _, reply = outcome["reply"]
    assert tperrno == 0
    assert reply["data"]["T_STRING_FLD"] == ["tag"]
    assert reply["data"]["T_STRING_2_FLD"] == ["forwarded"]


def test_death_of_the_server_a_call_went_on_to_ends_the_call_at_once(start_server):
    slow = start_server("slow_server.py", services=["SLOW"])
    start_server("forward_server.py", services=["FWD"], env={"FORWARD_TO": "SLOW"})
    outcome = {}

    def caller():
        try:
            orvane.tpcall("FWD", {"data": {"T_DOUBLE_FLD": 30.0}})
            outcome["code"] = 0
        except AtmiException as e:
            outcome["code"] = e.code
        outcome["ended"] = time.monotonic()

    th = threading.Thread(target=caller)
    th.start()
    time.sleep(0.4)  # forwarded, and SLOW is sleeping on it
    killed = time.monotonic()
    slow.kill()
    th.join(5)
    assert not th.is_alive(), "caller still blocked 5 s after the server working on its call died"
    assert outcome["code"] == orvane.TPESVCERR
    assert outcome["ended"] - killed < 1.0
