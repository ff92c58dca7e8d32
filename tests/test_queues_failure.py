"""Persistent queues under failure and load, with real processes: killed
enqueuers and dequeuers, a full disk, an unusable queue directory, a damaged
space file, and sixteen processes sharing one space."""
import collections
import itertools
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import orvane
from orvane import QmException, TPQCTL

from conftest import CHILD_PYTHONPATH

_names = itertools.count()


@pytest.fixture
def qspace():
    return f"F{os.getpid() % 100000}n{next(_names)}"


def _child(code, env=None):
    """Start `code` in a new interpreter; it prints 'ready' when it wants to be killed."""
    e = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH)
    e.update(env or {})
    return subprocess.Popen([sys.executable, "-c", code], env=e, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_message_of_an_enqueuer_killed_right_after_the_call_is_there(qspace):
    p = _child(f"""
import orvane, sys, time
orvane.tpenqueue("{qspace}", "K", orvane.TPQCTL(), {{"data": "survivor"}})
print("ready", flush=True)
time.sleep(60)
""")
    assert p.stdout.readline().strip() == "ready"
    p.send_signal(signal.SIGKILL)
    p.wait(10)
    assert orvane.tpdequeue(qspace, "K", TPQCTL())[1]["data"] == "survivor"


def test_dequeuer_killed_while_waiting_or_working_loses_no_message(qspace):
    # one killed while it waits inside tpdequeue
    p = _child(f"""
import orvane
print("ready", flush=True)
orvane.tpdequeue("{qspace}", "K", orvane.TPQCTL(flags=orvane.TPQWAIT), orvane.TPNOTIME)
""")
    assert p.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    p.send_signal(signal.SIGKILL)
    p.wait(10)
    orvane.tpenqueue(qspace, "K", TPQCTL(), {"data": "kept"})
    assert orvane.tpdequeue(qspace, "K", TPQCTL())[1]["data"] == "kept"

    # one killed in the middle of a run of dequeues: every message is either
    # still in the queue or was handed to the killed process (at most the one
    # it was killed before it could note down)
    n = 1000
    for i in range(n):
        orvane.tpenqueue(qspace, "K", TPQCTL(), {"data": str(i)})
    p = _child(f"""
import orvane, sys
print("ready", flush=True)
while True:
    _, b = orvane.tpdequeue("{qspace}", "K", orvane.TPQCTL())
    sys.stdout.write(b["data"] + "\\n"); sys.stdout.flush()
""")
    assert p.stdout.readline().strip() == "ready"
    taken = [p.stdout.readline().strip() for _ in range(100)]
    p.send_signal(signal.SIGKILL)
    taken += [line.strip() for line in p.stdout.read().splitlines() if line.strip()]
    p.wait(10)
    left = []
    while True:
        try:
            left.append(orvane.tpdequeue(qspace, "K", TPQCTL())[1]["data"])
        except QmException as e:
            assert e.code == orvane.QMENOMSG
            break
    assert taken and left, "the kill should land in the middle of the run"
    got = taken + left
    assert len(got) == len(set(got))
    assert n - 1 <= len(got) <= n


def test_full_disk_gives_qmeos_and_keeps_what_is_stored(qspace):
    orvane.tpenqueue(qspace, "D", TPQCTL(), {"data": "before"})
    # a file size limit stands in for a full disk: writes fail with EFBIG
    p = _child(f"""
import orvane, resource, signal, os
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
size = os.path.getsize(os.path.join(os.environ["ORV_QDIR"], "{qspace}.qs"))
resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
try:
    for i in range(200):
        orvane.tpenqueue("{qspace}", "D", orvane.TPQCTL(), {{"data": "x" * 200000}})
    print("no error")
except orvane.QmException as e:
    print(e.code, e)
""")
    out, err = p.communicate(timeout=60)
    code, _, text = out.strip().partition(" ")
    assert int(code) == orvane.QMEOS, out + err
    # the reason names the file and what the system said
    assert f"{qspace}.qs" in err and "disk full" in err, err
    assert orvane.tpdequeue(qspace, "D", TPQCTL())[1]["data"] == "before"


def test_unusable_queue_directory_gives_qmeos_with_the_reason(tmp_path, qspace):
    blocker = tmp_path / "afile"
    blocker.write_text("")
    ctl = TPQCTL()
    p = _child(f"""
import orvane
c = orvane.TPQCTL()
try:
    orvane.tpenqueue("{qspace}", "Q", c, {{"data": "x"}})
except orvane.QmException as e:
    print(e.code, c.diagmsg)
""", env={"ORV_QDIR": str(blocker / "qdir")})
    out, err = p.communicate(timeout=30)
    code, _, text = out.strip().partition(" ")
    assert int(code) == orvane.QMEOS
    assert str(blocker) in text and "Not a directory" in text


@pytest.mark.parametrize("content", [os.urandom(8192), b"SQLite format 3\0" + os.urandom(4080)])
def test_damaged_space_file_gives_a_clear_diagnostic(qspace, content):
    path = pathlib.Path(os.environ["ORV_QDIR"]) / f"{qspace}.qs"
    path.parent.mkdir(mode=0o700, exist_ok=True)
    path.write_bytes(content)
    path.chmod(0o600)
    for call in (lambda c: orvane.tpenqueue(qspace, "Q", c, {"data": "x"}),
                 lambda c: orvane.tpdequeue(qspace, "Q", c)):
        c = TPQCTL()
        with pytest.raises(QmException) as e:
            call(c)
        assert e.value.code == orvane.QMESYSTEM
        assert f"{qspace}.qs" in c.diagmsg and ("damaged" in c.diagmsg or "not a queue space" in c.diagmsg)


def test_foreign_sqlite_database_is_refused(qspace):
    import sqlite3
    path = pathlib.Path(os.environ["ORV_QDIR"]) / f"{qspace}.qs"
    path.parent.mkdir(mode=0o700, exist_ok=True)
    db = sqlite3.connect(path)
    db.execute("create table accounts(id integer primary key, balance integer)")
    db.commit()
    db.close()
    c = TPQCTL()
    with pytest.raises(QmException) as e:
        orvane.tpenqueue(qspace, "Q", c, {"data": "x"})
    assert e.value.code == orvane.QMESYSTEM and "not a queue space" in c.diagmsg


def _open_at(spaces, start):
    """Enqueue once into each new space, all processes at the same moments."""
    import time
    import orvane
    for k, space in enumerate(spaces):
        while time.time() < start + 0.3 * k:
            pass
        orvane.tpenqueue(space, "LOAD", orvane.TPQCTL(), {"data": {"T_LONG_FLD": [k]}})
    return len(spaces)


def test_processes_opening_a_new_space_at_once_all_get_in(run_clients):
    # each of them switches the new file to WAL; SQLite refuses the losers
    # at once rather than letting them wait, which must not reach the caller
    spaces = [f"N{os.getpid() % 100000}n{next(_names)}" for _ in range(4)]
    start = time.time() + 6
    assert run_clients(_open_at, [(spaces, start)] * 16) == [len(spaces)] * 16
    for space in spaces:
        got = 0
        with pytest.raises(QmException) as e:
            while True:
                orvane.tpdequeue(space, "LOAD", TPQCTL())
                got += 1
        assert e.value.code == orvane.QMENOMSG and got == 16


# ---- load --------------------------------------------------------------------

PRODUCERS = CONSUMERS = 8
MESSAGES = 20000


def _produce(space, pid, count):
    import orvane
    for i in range(count):
        orvane.tpenqueue(space, "LOAD", orvane.TPQCTL(), {"data": {"T_LONG_FLD": [pid], "T_LONG_2_FLD": [i]}})
    return count


def _consume(space, expect_total, done_marker):
    import os
    import orvane
    got = []
    while True:
        try:
            _, b = orvane.tpdequeue(space, "LOAD", orvane.TPQCTL(flags=orvane.TPQWAIT))
        except orvane.AtmiException as e:
            if e.code != orvane.TPETIME:
                raise
            if os.path.exists(done_marker):
                return got
            continue  # producers slowed by a loaded machine: wait again
        got.append((b["data"]["T_LONG_FLD"][0], b["data"]["T_LONG_2_FLD"][0]))
        if b["data"]["T_LONG_FLD"][0] < 0:  # end marker: one per consumer
            got.pop()
            return got


def test_eight_producers_and_eight_consumers_get_every_message_exactly_once(qspace, run_clients, tmp_path):
    import threading
    per = MESSAGES // PRODUCERS
    results = {}
    marker = str(tmp_path / "done")
    env = {"ORV_TOUT": "5"}

    def consumers():
        results["c"] = run_clients(_consume, [(qspace, MESSAGES, marker)] * CONSUMERS, env=env, timeout=600)

    t = threading.Thread(target=consumers)
    t.start()
    # sixteen writers take turns on one file: on a loaded machine a writer
    # can lose the race for the lock for longer than the usual 10 s
    produced = run_clients(_produce, [(qspace, p, per) for p in range(PRODUCERS)], env={"ORV_TOUT": "60"},
                           timeout=600)
    assert produced == [per] * PRODUCERS
    for _ in range(CONSUMERS):
        orvane.tpenqueue(qspace, "LOAD", TPQCTL(), {"data": {"T_LONG_FLD": [-1], "T_LONG_2_FLD": [0]}})
    open(marker, "w").close()
    t.join(600)
    seen = collections.Counter(m for got in results["c"] for m in got)
    assert len(seen) == MESSAGES
    assert max(seen.values()) == 1
    assert set(seen) == {(p, i) for p in range(PRODUCERS) for i in range(per)}
    # every consumer took part
    assert all(results["c"])


def test_space_locked_by_another_process_times_out_or_blocks(qspace):
    import sqlite3
    orvane.tpenqueue(qspace, "L", TPQCTL(), {"data": "first"})
    holder = sqlite3.connect(pathlib.Path(os.environ["ORV_QDIR"]) / f"{qspace}.qs", isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")  # another writer holds the space
    orvane.tptoutset(1)
    try:
        for flags, code in ((0, orvane.TPETIME), (orvane.TPNOBLOCK, orvane.TPEBLOCK)):
            t0 = time.monotonic()
            with pytest.raises(orvane.AtmiException) as e:
                orvane.tpenqueue(qspace, "L", TPQCTL(), {"data": "x"}, flags)
            assert e.value.code == code
            assert time.monotonic() - t0 < 3
        holder.execute("ROLLBACK")
        orvane.tpenqueue(qspace, "L", TPQCTL(), {"data": "second"})
    finally:
        orvane.tptoutset(int(os.environ["ORV_TOUT"]))
        holder.close()
    assert [orvane.tpdequeue(qspace, "L", TPQCTL())[1]["data"] for _ in range(2)] == ["first", "second"]
