"""Conversations that end from outside: the context's end (tpterm), the
originator's tpdiscon, and the process at either end killed in the middle.
Each test has a conversational server of its own, the only one in the
domain, so that it knows which server its conversations went to."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orvane as o

from conftest import CHILD_PYTHONPATH
from test_conv import SERVER, SERVICES, error_code, events_seen, talk


def test_limit_of_open_conversations_and_teardown_at_tpterm(start_server):
    start_server(SERVER, services=SERVICES)
    # the services wait for data; the connects need no answer
    cds = [talk("listen", o.TPSENDONLY) for _ in range(64)]
    assert len(set(cds)) == 64
    assert error_code(talk, "listen", o.TPSENDONLY) == o.TPELIMIT
    o.tpterm()
    deadline = time.monotonic() + 10
    while len(events_seen()) < 64 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert events_seen() == [o.TPEV_DISCONIMM] * 64
    assert error_code(o.tpsend, cds[0], {"data": {}}) == o.TPEBADDESC


def test_originator_disconnect_reaches_the_service(start_server):
    start_server(SERVER, services=SERVICES, env={"ORV_THREADS": "2"})
    cd = talk("listen", o.TPSENDONLY)
    o.tpsend(cd, {"data": {"T_STRING_FLD": "one"}})
    o.tpdiscon(cd)
    deadline = time.monotonic() + 5
    while not events_seen() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert events_seen() == [o.TPEV_DISCONIMM]


@pytest.mark.parametrize("threads", ["1", "4"])
def test_server_killed_mid_conversation_is_svcerr_at_once(start_server, threads):
    srv = start_server(SERVER, services=SERVICES, env={"ORV_THREADS": threads})
    waiting = talk("hold", o.TPRECVONLY, T_DOUBLE_FLD=30.0)
    sending = o.tpconnect("PING", {"data": {"T_STRING_FLD": "start"}}, o.TPSENDONLY)
    killed = {}

    def kill():
        killed["at"] = time.monotonic()
        srv.kill()

    timer = threading.Timer(0.3, kill)
    timer.start()
    try:
        r = o.tprecv(waiting)
        ended = time.monotonic()
    finally:
        timer.join()
    assert (r.tperrno, r.revent) == (o.TPEEVENT, o.TPEV_SVCERR)
    assert ended - killed["at"] < 1.0
    # the side that holds control sees it at its next send
    r = o.tpsend(sending, {"data": {"T_LONG_FLD": 1}})
    assert (r.tperrno, r.revent) == (o.TPEEVENT, o.TPEV_SVCERR)


CLIENT_THAT_DIES = textwrap.dedent("""
    import os, signal, orvane as o
    cd = o.tpconnect("TALK", {"data": {"T_STRING_FLD": "listen"}}, o.TPSENDONLY)
    o.tpsend(cd, {"data": {"T_STRING_FLD": "one"}})
    print("sent", flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")


def test_client_killed_mid_conversation_leaves_the_service_disconnected(start_server):
    start_server(SERVER, services=SERVICES)  # main thread: the service reads the endpoint
    env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH)
    p = subprocess.run([sys.executable, "-c", CLIENT_THAT_DIES], env=env,
                       capture_output=True, text=True, timeout=30)
    assert p.stdout.strip() == "sent" and p.returncode == -signal.SIGKILL
    deadline = time.monotonic() + 5
    while not events_seen() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert events_seen() == [o.TPEV_DISCONIMM]
    # and the server serves others
    assert o.tpcall("ECHO", {"data": {"T_LONG_FLD": 5}}).data["data"]["T_LONG_FLD"] == [5]


def test_orvadmin_shows_open_conversations(start_server):
    from test_server_admin import ORVADMIN, admin, admin_json
    if ORVADMIN is None:
        pytest.skip("orvadmin not built")
    srv = start_server(SERVER, services=SERVICES, env={"ORV_THREADS": "2"})
    cd = talk("listen", o.TPSENDONLY)
    o.tpsend(cd, {"data": {"T_STRING_FLD": "one"}})  # the service has it now
    (entry,) = [s for s in admin_json("servers")["servers"] if s["pid"] == srv.pid]
    (conv,) = entry["conversations"]
    assert conv["service"] == "TALK" and conv["client"].startswith("c%d-" % os.getpid())
    text = admin("servers", check=0).stdout.splitlines()
    col = text[0].split().index("CONV")
    (row,) = [line.split() for line in text[1:] if line.split()[0] == str(srv.pid)]
    assert row[col] == "1"
    o.tpdiscon(cd)
    deadline = time.monotonic() + 5
    while admin_json("servers")["servers"][0]["conversations"] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert admin_json("servers")["servers"][0]["conversations"] == []
