"""Python callbacks in a server's poller: before each poll, periodically and
on events of the server's own descriptors, seen from a real server process."""
import glob
import json
import os
import pathlib
import select
import time

import pytest

import orvane as o

SERVER = "tpext_server.py"
SERVICES = ["STATE", "PIPE", "DELFD", "STOPPERIOD", "REPLACE", "MODE"]


def call(svc, data="x"):
    return json.loads(o.tpcall(svc, {"data": data}).data["data"])


def wait_state(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        st = call("STATE")
        if cond(st) or time.monotonic() > deadline:
            return st
        time.sleep(0.05)


def write_fifo(path, data):
    with open(path, "wb") as f:
        f.write(data)


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


@pytest.fixture
def tpext_server(start_server, fifo, tmp_path):
    def start(**env):
        env = {"FIFO": str(fifo), "ORV_ULOG": str(tmp_path), **env}
        return start_server(SERVER, services=SERVICES, env=env)
    return start


def user_log(tmp_path):
    return "".join(pathlib.Path(p).read_text(errors="replace")
                   for p in glob.glob(str(tmp_path / "ULOG.*")))


def test_descriptor_registered_before_poll_gets_events(tpext_server, fifo, tmp_path):
    released = tmp_path / "released"
    srv = tpext_server(RELEASED=str(released))
    write_fifo(fifo, b"hello")
    st = wait_state(lambda s: s["seen"])
    assert st["seen"] == [{"fd": st["fifo_fd"], "events": select.POLLIN,
                           "ptr1_is_token": True, "data": "hello"}]
    write_fifo(fifo, b"again")
    st = wait_state(lambda s: len(s["seen"]) > 1)
    assert [s["data"] for s in st["seen"]] == ["hello", "again"]
    # the before-poll callback removed itself on its first run
    assert st["b4poll_runs"] == 1

    # the descriptor's user object is released at server end, not before
    assert not released.exists()
    assert srv.stop() == 0
    assert released.read_text() == "token released\n"


@pytest.mark.parametrize("threads", ["1", "3"])
def test_descriptor_added_in_service_and_removed_by_its_callback(tpext_server, threads):
    # with dispatch threads the service runs off the poller's thread
    tpext_server(ORV_THREADS=threads)
    first = call("PIPE")
    assert first["again"] == o.TPEMATCH
    st = wait_state(lambda s: s["pipe"])
    assert st["pipe"] == [{"fd": first["fd"], "events": select.POLLIN, "ptr1": "None",
                           "data": "piped"}]
    # removed by the callback: removing it again is refused
    assert call("DELFD", str(first["fd"])) == o.TPEMATCH
    # and the descriptor number can be watched anew
    second = call("PIPE")
    st = wait_state(lambda s: len(s["pipe"]) > 1)
    assert st["pipe"][1]["data"] == "piped" and second["again"] == o.TPEMATCH


def test_second_before_poll_callable_replaces_the_first(tpext_server):
    tpext_server()
    runs = wait_state(lambda s: s["b4poll_runs"] == 1)["b4poll_runs"]
    assert call("REPLACE") == {"kept": True, "released": True}
    st = wait_state(lambda s: s["replaced_runs"] > 1)
    assert st["replaced_runs"] > 1 and st["b4poll_runs"] == runs


def test_delpollerfd_of_unwatched_descriptor_raises(tpext_server):
    tpext_server()
    assert call("DELFD", "999") == o.TPEMATCH
    assert call("DELFD", "-1") not in ("ok", 0)
    assert call("MODE") == "epoll"


def test_periodic_callback_runs_every_period_until_removed(tpext_server):
    tpext_server(PERIOD="1")
    st = wait_state(lambda s: len(s["periods"]) >= 3, timeout=8)
    times = st["periods"]
    assert len(times) >= 3
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(0.8 <= g <= 1.6 for g in gaps), gaps
    call("STOPPERIOD")
    count = len(call("STATE")["periods"])
    time.sleep(2.2)
    assert len(call("STATE")["periods"]) == count


def test_failing_callbacks_are_logged_and_the_server_goes_on(tpext_server, fifo, tmp_path):
    srv = tpext_server(RAISE="1", PERIOD="1")
    # the before-poll callback raised once, then did its work on the next poll
    write_fifo(fifo, b"raise")
    st = wait_state(lambda s: s["seen"] and len(s["periods"]) >= 1)
    assert st["b4poll_runs"] == 2
    write_fifo(fifo, b"fine")
    st = wait_state(lambda s: len(s["seen"]) > 1)
    assert [s["data"] for s in st["seen"]] == ["raise", "fine"]

    deadline = time.monotonic() + 10
    wanted = ["Got exception b4pollcb: RuntimeError: b4poll boom",
              "Got exception at pollevent_cb: ValueError: fd boom",
              "Got exception periodcb: "]
    while time.monotonic() < deadline:
        if all(w in srv.output() for w in wanted) and "fd boom" in user_log(tmp_path):
            break
        time.sleep(0.1)
    out = srv.output()
    for w in wanted:
        assert w in out, out
    # the periodic callback returned None: the cast error's text is logged
    cast_line = out[out.index("Got exception periodcb: "):].splitlines()[0]
    assert "cast" in cast_line.lower()
    ulog = user_log(tmp_path)
    assert "b4poll boom" in ulog and "fd boom" in ulog and "cast" in ulog.lower()
    assert call("MODE") == "epoll"


def test_outside_a_server():
    assert o.orv_epoll_mode() == "epoll"
    r, w = os.pipe()
    try:
        for fn, args in [(o.tpext_addpollerfd, (r, select.POLLIN, None, lambda *a: 0)),
                         (o.tpext_delpollerfd, (r,)),
                         (o.tpext_addperiodcb, (0, lambda: 0))]:
            with pytest.raises(o.AtmiException) as exc:
                fn(*args)
            assert exc.value.code not in (None, 0), fn.__name__
    finally:
        os.close(r)
        os.close(w)
    with pytest.raises(TypeError):
        o.tpext_addpollerfd("0", select.POLLIN, None, lambda *a: 0)
