"""Automatic queues: orvqfwd passes each message to its queue's service, puts
the reply on the reply queue, retries, moves what keeps failing to the
failure queue, and takes back what it was working on when it was killed.
Taking, calling and storing the reply are one transaction: a forwarder or
service killed at any step leaves the message in its queue or answered,
with the service's queue work committed exactly once."""
import itertools
import os
import pathlib
import signal
import subprocess
import time

import pytest

import orvane
from orvane import TPQCTL

from conftest import CHILD_PYTHONPATH, find_tool
from test_transactions import branches, drain_elsewhere

ORVQFWD = find_tool("orvqfwd")
pytestmark = pytest.mark.skipif(ORVQFWD is None, reason="orvqfwd not built")

_names = itertools.count()


@pytest.fixture
def domain(tmp_path, monkeypatch, start_server):
    """A queue space with automatic queues, the service server, and a way to
    start orvqfwd for it."""
    space = f"A{os.getpid() % 100000}n{next(_names)}"
    cfg = tmp_path / "orvconfig.xml"
    cfg.write_text(f"""<orvconfig>
  <queuespace name="{space}">
    <queue name="WORK" auto="yes" service="QUPPER" replyqueue="DONE" failurequeue="FAILED"/>
    <queue name="BAD" auto="yes" service="QFAIL" tries="2" retrydelay="1" failurequeue="FAILED"/>
    <queue name="SLOW" auto="yes" service="QSLOW" tries="3" replyqueue="DONE"/>
    <queue name="TX" auto="yes" service="QNOTE" tries="3" replyqueue="DONE"/>
    <queue name="DIE" auto="yes" service="QDIE" tries="5" retrydelay="1" replyqueue="DONE"/>
    <queue name="*"/>
  </queuespace>
  <queuespace name="{space}n">
    <queue name="*"/>
  </queuespace>
</orvconfig>""")
    calls = tmp_path / "calls"
    calls.write_text("")
    monkeypatch.setenv("ORV_CONFIG", str(cfg))
    monkeypatch.setenv("CALLS_FILE", str(calls))
    monkeypatch.setenv("NOTES_SPACE", space + "n")
    monkeypatch.setenv("DIE_FILE", str(tmp_path / "died"))
    services = ("QUPPER", "QFAIL", "QSLOW", "QNOTE", "QDIE")
    start_server("queue_service_server.py", services=services)
    procs = []

    class Domain:
        pass

    d = Domain()
    d.space = space
    d.notes = space + "n"
    d.calls = lambda: [l for l in calls.read_text().splitlines() if l]
    d.start_services = lambda: start_server("queue_service_server.py", services=services)

    def fwd(*args, env=None):
        p = subprocess.Popen([ORVQFWD, *(args or (space,))], env=dict(os.environ, **(env or {})),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(p)
        return p
    d.fwd = fwd
    yield d
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            assert p.wait(15) == 0, p.stderr.read()


def wait_for(space, queue, timeout=10.0, **ctl):
    orvane.tptoutset(int(timeout))
    try:
        return orvane.tpdequeue(space, queue, TPQCTL(flags=orvane.TPQWAIT | ctl.pop("flags", 0), **ctl))
    finally:
        orvane.tptoutset(int(os.environ["ORV_TOUT"]))


def test_reply_goes_to_the_reply_queue_with_the_same_corrid(domain):
    domain.fwd()
    orvane.tpenqueue(domain.space, "WORK", TPQCTL(flags=orvane.TPQCORRID, corrid=b"order-1"), {"data": "abc"})
    # the message's own reply queue wins over the queue's
    orvane.tpenqueue(domain.space, "WORK", TPQCTL(flags=orvane.TPQCORRID | orvane.TPQREPLYQ, corrid=b"order-2",
                                                  replyqueue="MINE"), {"data": "xyz"})
    ctl, buf = wait_for(domain.space, "DONE", flags=orvane.TPQGETBYCORRID, corrid=b"order-1")
    assert buf["data"] == "ABC" and ctl.corrid.rstrip(b"\0") == b"order-1" and ctl.urcode == 7
    _, buf = wait_for(domain.space, "MINE")
    assert buf["data"] == "XYZ"
    with pytest.raises(orvane.QmException):
        orvane.tpdequeue(domain.space, "WORK", TPQCTL())


def test_failing_service_is_retried_then_the_message_moves_to_the_failure_queue(domain):
    domain.fwd()
    t0 = time.monotonic()
    orvane.tpenqueue(domain.space, "BAD", TPQCTL(flags=orvane.TPQCORRID, corrid=b"c"), {"data": "doomed"})
    ctl, buf = wait_for(domain.space, "FAILED")
    assert buf["data"] == "doomed" and ctl.corrid.rstrip(b"\0") == b"c"
    assert time.monotonic() - t0 >= 1.0  # the retry delay
    assert domain.calls() == ["QFAIL doomed", "QFAIL doomed"]


def test_killed_forwarder_message_is_taken_back_and_answered_once(domain):
    p = domain.fwd()
    orvane.tpenqueue(domain.space, "SLOW", TPQCTL(), {"data": "slow"})
    deadline = time.monotonic() + 10
    while not domain.calls() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert domain.calls() == ["QSLOW slow"]
    p.send_signal(signal.SIGKILL)  # in the middle of the service call
    p.wait(10)
    # nothing to take while it is being worked on
    with pytest.raises(orvane.QmException):
        orvane.tpdequeue(domain.space, "SLOW", TPQCTL())
    domain.fwd()
    _, buf = wait_for(domain.space, "DONE")
    assert buf["data"] == "SLOW"
    time.sleep(0.5)
    for q in ("DONE", "SLOW"):
        with pytest.raises(orvane.QmException) as e:
            orvane.tpdequeue(domain.space, q, TPQCTL())
        assert e.value.code == orvane.QMENOMSG


def test_one_forwarder_per_space_and_only_for_configured_automatic_queues(domain):
    first = domain.fwd()
    time.sleep(0.3)
    second = domain.fwd()
    assert second.wait(10) == 1
    assert "another orvqfwd serves queue space" in second.stderr.read()
    assert first.poll() is None
    other = domain.fwd("NOSUCH")
    assert other.wait(10) == 1 and "is not defined in" in other.stderr.read()
    usage = domain.fwd("-x")
    assert usage.wait(10) == 2 and "usage: orvqfwd SPACE" in usage.stderr.read()


def test_forwarder_is_a_server_of_the_domain_that_orvadmin_stops(domain):
    import json
    orvadmin = find_tool("orvadmin")
    p = domain.fwd()
    orvane.tpenqueue(domain.space, "WORK", TPQCTL(), {"data": "first"})
    wait_for(domain.space, "DONE")  # it runs
    out = subprocess.run([orvadmin, "--json", "servers"], capture_output=True, text=True, check=True).stdout
    assert p.pid in [s["pid"] for s in json.loads(out)["servers"] if s["prog"] == "orvqfwd"]
    subprocess.run([orvadmin, "stop", str(p.pid)], capture_output=True, text=True, check=True, timeout=60)
    assert p.wait(15) == 0


def settled(domain):
    """Every queue of the test's spaces, read by a fresh process (which
    finishes what killed processes left), and what is left in doubt."""
    return ({q: drain_elsewhere(domain.space, q) for q in ("TX", "DIE", "DONE")},
            drain_elsewhere(domain.notes, "NOTES"), branches(domain.space) + branches(domain.notes))


@pytest.mark.parametrize("step,committed", [("commit", False), ("prepare", False), ("decision", False),
                                            ("phase2", True)])
def test_forwarder_killed_before_its_commit_retries_and_after_it_answers_once(domain, step, committed):
    p = domain.fwd(env={"ORV_TX_CRASH": step})
    orvane.tpenqueue(domain.space, "TX", TPQCTL(), {"data": "abc"})
    assert p.wait(30) == -signal.SIGKILL
    assert domain.calls() == ["QNOTE abc"]
    domain.fwd()
    if not committed:  # taken back and forwarded again
        _, buf = wait_for(domain.space, "DONE")
        assert buf["data"] == "ABC"
        deadline = time.monotonic() + 10
        while len(domain.calls()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
    time.sleep(0.5)  # a second forwarding would have come by now
    queues, notes, left = settled(domain)
    want_done = [] if not committed else ["ABC"]
    assert queues == {"TX": [], "DIE": [], "DONE": want_done}
    assert notes == ["abc"], "the service's work is committed exactly once"
    assert domain.calls() == ["QNOTE abc"] * (1 if committed else 2)
    assert left == []


def test_service_killed_in_the_call_leaves_the_message_to_be_retried(domain):
    domain.fwd()
    orvane.tpenqueue(domain.space, "DIE", TPQCTL(), {"data": "xyz"})
    deadline = time.monotonic() + 20
    while not os.path.exists(os.environ["DIE_FILE"]) and time.monotonic() < deadline:
        time.sleep(0.05)
    domain.start_services()  # the first server died in the call
    _, buf = wait_for(domain.space, "DONE", timeout=30)
    assert buf["data"] == "XYZ"
    time.sleep(0.5)
    queues, notes, left = settled(domain)
    assert queues == {"TX": [], "DIE": [], "DONE": []}
    assert notes == ["xyz"], "the killed call's enqueue was rolled back"
    assert domain.calls()[0] == "QDIE xyz" and domain.calls()[-1] == "QDIE xyz"
    assert left == []
