"""What one connection may cost a server, seen by real processes: a peer
that stops reading, a process out of descriptors, unfinished messages,
idle half-open connections and too many connections. In each case the
others are served, and the refusal is logged once with its reason."""
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

import orvane
from conftest import CHILD_PYTHONPATH, SERVERS_DIR

# The frame layout of the transport: u32 length, then a 64-byte header.
HEADER = struct.Struct("<IHHIiQqiqiiBBBBII")
MAGIC, VERSION, FK_HELLO, FK_CALL = 0x4656524F, 2, 1, 2


def unfinished_call(body_len, sent):
    """A call frame for ECHO whose body is to be body_len bytes, cut after
    `sent` bytes of it."""
    svc = b"ECHO"
    head = HEADER.pack(MAGIC, VERSION, FK_CALL, 0, 1, 1, 0, 0, 0, 0, 0, len(svc), 0, 0, 0, 0, body_len)
    return struct.pack("<I", len(head) + len(svc) + body_len) + head + svc + b"\0" * sent


def hello(epid):
    head = HEADER.pack(MAGIC, VERSION, FK_HELLO, 0, 0, 0, 0, 0, 0, 0, 0, 0, len(epid), 0, 0, 0, 0)
    return struct.pack("<I", len(head) + len(epid)) + head + epid


def endpoint_path(srv):
    return str(srv.rundir / "ep" / f"s{srv.pid}")


def raw_connection(srv):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(endpoint_path(srv))
    return s


def closed_by_peer(sock, timeout):
    """True when the other end closes within `timeout` seconds."""
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def echo(text):
    assert orvane.tpcall("ECHO", {"data": text}).data["data"] == text


def wait_for(cond, timeout, step=0.05):
    until = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > until:
            return False
        time.sleep(step)
    return True


@pytest.fixture
def timeout_5s():
    saved = orvane.tptoutget()
    orvane.tptoutset(5)
    yield
    orvane.tptoutset(saved)


# ---- a peer that stops reading -------------------------------------------------------

def start_stalled_client(count, size):
    env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH, PYTHONUNBUFFERED="1")
    proc = subprocess.Popen([sys.executable, str(SERVERS_DIR / "stalled_client.py"), str(count), str(size)],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "sent"
    return proc


def resume(proc):
    out, _ = proc.communicate("go\n", timeout=60)
    return out.split("\n")[:-1]


@pytest.mark.parametrize("sendq_max", [None, str(1 << 20)], ids=["queued", "small-queue"])
def test_peer_that_stops_reading_does_not_stall_the_others(start_server, timeout_5s, sendq_max):
    env = {"ORV_SENDQ_MAX": sendq_max} if sendq_max else None
    srv = start_server("echo_server.py", services=["ECHO"], env=env)
    # eight replies of 1 MiB are far more than a socket buffer holds
    slow = start_stalled_client(8, 1 << 20)
    try:
        time.sleep(0.3)  # the single-threaded server has them all by now
        t0 = time.monotonic()
        for i in range(50):
            echo(f"other {i}")
        assert time.monotonic() - t0 < 4, "the other client waited for the slow one"
        lines = resume(slow)
    finally:
        slow.kill()
        slow.wait()
    if sendq_max is None:
        assert lines == ["ok"] * 8  # the replies waited for the peer and reached it
    else:
        # what did not fit was dropped with the connection: those calls fail
        # at once and cleanly, none waits for its time-out
        failed = "err %d" % orvane.TPESVCERR
        assert len(lines) == 8 and set(lines) <= {"ok", failed}, lines
        assert (failed in lines) == ("does not read" in srv.output())
    echo("after")


# ---- out of descriptors ----------------------------------------------------------------

def test_out_of_descriptors_backs_off_and_serves_the_connected(start_server, timeout_5s):
    srv = start_server("fd_hog_server.py", services=["ECHO", "HOLD"])
    echo("connected")
    held = orvane.tpcall("HOLD", {"data": "x"}).tpurcode
    assert held > 100
    # a newcomer waits in the backlog while the server has no descriptor
    env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH, ORV_TOUT="20")
    newcomer = subprocess.Popen(
        [sys.executable, "-c", "import orvane; print(orvane.tpcall('ECHO', {'data': 'late'}).data['data'])"],
        env=env, stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(1.5)
        for i in range(20):
            echo(f"still served {i}")
        assert newcomer.poll() is None, "the newcomer was not kept waiting"
        out = srv.output()
        lines = [l for l in out.splitlines() if "Too many open files" in l]
        assert 1 <= len(lines) <= 2, f"{len(lines)} lines about descriptors in 1.5 s"
        assert len(out) < 64 * 1024
        orvane.tpcall("FREE", {"data": "x"})
        stdout, _ = newcomer.communicate(timeout=15)
        assert stdout.strip() == "late", "the newcomer is served once descriptors are free"
    finally:
        newcomer.kill()
        newcomer.wait()


# ---- unfinished messages, idle connections, too many connections -----------------------

def test_memory_for_unfinished_messages_is_capped(start_server, timeout_5s):
    srv = start_server("echo_server.py", services=["ECHO"], env={"ORV_RECV_MEM_MAX": str(12 << 20)})
    socks = []
    try:
        # 4 x 3 MiB of messages of 4 MiB: each needs a 4 MiB block, and three
        # of them with the read buffers already pass 12 MiB (16 MiB was the
        # exact sum, so whether any connection was closed was left to timing)
        for _ in range(4):
            s = raw_connection(srv)
            socks.append(s)
            try:
                s.sendall(unfinished_call(4 << 20, 3 << 20))
            except OSError:
                pass  # closed while we were still sending
        echo("served")  # the server has read what the others sent by now
        closed = [s for s in socks if closed_by_peer(s, 0.5)]
        assert 1 <= len(closed) <= 3, f"{len(closed)} of 4 connections closed"
        lines = [l for l in srv.output().splitlines() if "ORV_RECV_MEM_MAX" in l]
        assert len(lines) == 1, lines
        echo("still served")
    finally:
        for s in socks:
            s.close()


def test_idle_half_open_connections_are_closed(start_server, timeout_5s):
    srv = start_server("echo_server.py", services=["ECHO"], env={"ORV_IDLE_TIMEOUT": "1"})
    echo("before")  # our own connection: named, nothing unfinished
    silent = raw_connection(srv)
    stuck = raw_connection(srv)
    stuck.sendall(hello(f"c{os.getpid()}-77".encode()) + unfinished_call(1000, 10))
    try:
        assert closed_by_peer(silent, 4), "a connection without a hello stayed"
        assert closed_by_peer(stuck, 2), "a connection stuck in a message stayed"
        out = srv.output()
        assert "sent no hello" in out and "in the middle of a message" in out
        time.sleep(1.2)
        echo("after")  # an idle, whole connection is kept and works
        assert out.count("closing that connection") == 2
    finally:
        silent.close()
        stuck.close()


def test_connections_past_the_cap_are_refused(start_server, timeout_5s):
    srv = start_server("echo_server.py", services=["ECHO"], env={"ORV_MAX_CONNS": "4"})
    socks = [raw_connection(srv) for _ in range(6)]
    try:
        closed = [closed_by_peer(s, 1) for s in socks]
        assert closed == [False] * 4 + [True] * 2
        lines = [l for l in srv.output().splitlines() if "ORV_MAX_CONNS" in l]
        assert len(lines) == 1, lines
    finally:
        for s in socks:
            s.close()
    assert wait_for(lambda: orvane.tpcall("ECHO", {"data": "x"}).data["data"] == "x", 5)
