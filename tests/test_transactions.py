"""Global transactions: demarcation, queue work that shows only at commit,
two-phase commit over several queue spaces, time-out, and recovery after the
coordinator is killed at each step of commit."""
import itertools
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import orvane
from orvane import AtmiException, QmException, TPQCTL
import json

from conftest import CHILD_PYTHONPATH, find_tool

ORVADMIN = find_tool("orvadmin")

_names = itertools.count()


@pytest.fixture
def spaces():
    """Two queue space names no other test uses."""
    n = next(_names)
    base = f"X{os.getpid() % 100000}n{n}"
    return base + "a", base + "b"


@pytest.fixture(autouse=True)
def no_transaction_left():
    yield
    if orvane.tpgetlev():
        orvane.tpabort()


def enq(space, text, flags=0):
    return orvane.tpenqueue(space, "Q", TPQCTL(), {"data": text}, flags)


def drain(space, queue="Q"):
    """Every message text of the queue, taken outside any transaction."""
    out = []
    while True:
        try:
            _, buf = orvane.tpdequeue(space, queue, TPQCTL(), orvane.TPNOTRAN)
        except QmException as e:
            assert e.code == orvane.QMENOMSG
            return out
        out.append(buf["data"])


def drain_elsewhere(space, queue="Q"):
    """drain() in a fresh process: it opens the space itself, so it recovers it."""
    code = ("import orvane, sys\nfrom orvane import TPQCTL\nout = []\n"
            "while True:\n"
            "    try:\n"
            "        out.append(orvane.tpdequeue(sys.argv[1], sys.argv[2], TPQCTL(), orvane.TPNOTRAN)[1]['data'])\n"
            "    except orvane.QmException:\n"
            "        break\n"
            "print(repr(out))\n")
    r = subprocess.run([sys.executable, "-c", code, space, queue], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH), timeout=120)
    assert r.returncode == 0, r.stderr
    return eval(r.stdout.strip())


def branches(space):
    """orvadmin's view of the transaction branches of one space."""
    r = subprocess.run([ORVADMIN, "--json", "transactions", space], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def tp_code(fn):
    with pytest.raises(AtmiException) as e:
        fn()
    return e.value.code


# ---- demarcation ------------------------------------------------------------------

def test_level_follows_begin_commit_and_abort():
    assert orvane.tpgetlev() is False
    orvane.tpbegin(30)
    assert orvane.tpgetlev() is True
    orvane.tpcommit()
    assert orvane.tpgetlev() is False
    orvane.tpbegin(30, 0)
    orvane.tpabort()
    assert orvane.tpgetlev() is False


def test_protocol_errors():
    assert tp_code(orvane.tpcommit) == orvane.TPEPROTO
    assert tp_code(orvane.tpabort) == orvane.TPEPROTO
    assert tp_code(orvane.tpsuspend) == orvane.TPEPROTO
    orvane.tpbegin(30)
    assert tp_code(lambda: orvane.tpbegin(30)) == orvane.TPEPROTO
    assert tp_code(orvane.tpclose) == orvane.TPEPROTO
    orvane.tpabort()
    assert tp_code(lambda: orvane.tpbegin(30, 1)) == orvane.TPEINVAL
    with pytest.raises(TypeError):
        orvane.tpbegin(-1)
    with pytest.raises(TypeError):
        orvane.tpresume(b"x" * 96)


def test_commit_mode_setting_returns_the_previous_one():
    assert orvane.tpscmt(orvane.TP_CMT_LOGGED) == orvane.TP_CMT_COMPLETE == 8
    assert orvane.tpscmt(orvane.TP_CMT_COMPLETE) == orvane.TP_CMT_LOGGED
    assert tp_code(lambda: orvane.tpscmt(0)) == orvane.TPEINVAL


def test_open_close_use_the_null_switch_and_xao_handle_is_refused():
    orvane.tpopen()
    with pytest.raises(RuntimeError, match=r"^tpinit\(\) not issued, or Oracle drivers not configured$"):
        orvane.xaoSvcCtx()
    orvane.tpclose()


# ---- queue work in a transaction ------------------------------------------------------

@pytest.mark.parametrize("end", ["commit", "abort"])
def test_one_space_work_shows_only_at_commit_and_abort_undoes_it(spaces, end):
    a, _ = spaces
    enq(a, "old")
    orvane.tpbegin(60)
    enq(a, "new")
    _, buf = orvane.tpdequeue(a, "Q", TPQCTL())
    assert buf["data"] == "old"
    # another process sees neither change before the end
    assert drain_elsewhere(a) == []
    enq(a, "outside", orvane.TPNOTRAN)
    getattr(orvane, "tp" + end)()
    want = ["outside", "new"] if end == "commit" else ["old", "outside"]
    assert sorted(drain(a)) == sorted(want)


@pytest.mark.parametrize("end", ["commit", "abort"])
def test_two_spaces_commit_or_abort_as_one(spaces, end):
    a, b = spaces
    enq(b, "moving")
    orvane.tpbegin(60)
    _, buf = orvane.tpdequeue(b, "Q", TPQCTL())
    enq(a, buf["data"])
    getattr(orvane, "tp" + end)()
    if end == "commit":
        assert (drain(a), drain(b)) == (["moving"], [])
    else:
        assert (drain(a), drain(b)) == ([], ["moving"])


def test_commit_logged_returns_and_finishes_in_the_background(spaces):
    a, b = spaces
    orvane.tpscmt(orvane.TP_CMT_LOGGED)
    try:
        orvane.tpbegin(60)
        enq(a, "1")
        enq(b, "2")
        orvane.tpcommit()
    finally:
        orvane.tpscmt(orvane.TP_CMT_COMPLETE)
    deadline = time.monotonic() + 60
    got = []
    while time.monotonic() < deadline and len(got) < 2:
        got += drain(a) + drain(b)
        time.sleep(0.05)
    assert sorted(got) == ["1", "2"]


def test_suspended_transaction_resumes_in_another_thread(spaces):
    a, _ = spaces
    orvane.tpbegin(60)
    enq(a, "before")
    tid = orvane.tpsuspend()
    assert orvane.tpgetlev() is False
    enq(a, "not in it")  # outside the suspended transaction
    errors = []

    def other():
        try:
            orvane.tpresume(tid)
            assert orvane.tpgetlev() is True
            enq(a, "after")
            orvane.tpabort()
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join(60)
    assert not errors
    assert drain(a) == ["not in it"]
    # a transaction resumes once
    assert tp_code(lambda: orvane.tpresume(tid)) == orvane.TPEINVAL


def test_timed_out_transaction_is_rolled_back_at_commit(spaces):
    a, _ = spaces
    enq(a, "kept")
    orvane.tpbegin(1)
    orvane.tpdequeue(a, "Q", TPQCTL())
    enq(a, "dropped")
    time.sleep(1.5)
    assert tp_code(orvane.tpcommit) == orvane.TPEABORT
    assert orvane.tpgetlev() is False
    assert drain(a) == ["kept"]


def until(cond, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.05)
    return cond()


def test_time_out_rolls_back_at_the_deadline_without_the_client(tx_server, spaces):
    a, b = spaces
    enq(a, "kept")
    orvane.tpbegin(1)
    orvane.tpdequeue(a, "Q", TPQCTL())
    enq(a, "dropped")
    assert call("TXPUT", b, "Q", "theirs").data["data"] == "lev=1"
    # the client does nothing more: the dequeued message comes back by itself
    got = []
    assert until(lambda: got.extend(drain_elsewhere(a)) or got == ["kept"]), got
    assert drain_elsewhere(b) == []
    # what is left is the mark that refuses the transaction's later work
    assert [x["state"] for x in branches(a) + branches(b)] == ["rolled back"] * 2
    assert tp_code(lambda: call("TXPUT", b, "Q", "late")) == orvane.TPESVCERR
    assert tp_code(orvane.tpcommit) == orvane.TPEABORT
    assert drain_elsewhere(b) == [] and branches(a) == branches(b) == []


def test_work_after_the_time_out_is_refused(spaces):
    a, _ = spaces
    orvane.tpbegin(1)
    time.sleep(1.5)
    assert tp_code(lambda: enq(a, "late")) == orvane.TPETRAN
    assert tp_code(orvane.tpcommit) == orvane.TPEABORT


# ---- services in other processes join the caller's transaction --------------------------

TX_SERVICES = ("TXPUT", "TXMOVE", "TXFAIL", "TXDIE", "TXOWN", "TXTALK", "TXEVENT")


@pytest.fixture
def tx_server(start_server):
    return start_server("tx_server.py", services=TX_SERVICES)


def call(svc, *words, flags=0):
    return orvane.tpcall(svc, {"data": " ".join(words)}, flags)


@pytest.mark.parametrize("end", ["commit", "abort"])
def test_service_work_and_own_work_end_together(tx_server, spaces, end):
    a, b = spaces
    enq(b, "moving")
    orvane.tpbegin(60)
    assert call("TXPUT", a, "Q", "from the server").data["data"] == "lev=1"
    assert call("TXMOVE", b, "Q", "DONE").data["data"] == "moving"
    enq(a, "from the client")
    # a call with TPNOTRAN works outside: it stays whatever the outcome
    assert call("TXPUT", a, "OUT", "outside", flags=orvane.TPNOTRAN).data["data"] == "lev=0"
    assert drain_elsewhere(a) == [] and drain_elsewhere(b, "DONE") == []
    getattr(orvane, "tp" + end)()
    if end == "commit":
        assert sorted(drain(a)) == ["from the client", "from the server"]
        assert (drain(b), drain(b, "DONE")) == ([], ["moving"])
    else:
        assert (drain(a), drain(b), drain(b, "DONE")) == ([], ["moving"], [])
    assert drain(a, "OUT") == ["outside"]


@pytest.mark.parametrize("svc", ["TXFAIL", "TXDIE"])
def test_failed_or_dead_service_makes_commit_roll_back(start_server, spaces, svc):
    a, _ = spaces
    start_server("tx_server.py", services=TX_SERVICES)
    orvane.tpbegin(60)
    enq(a, "mine")
    if svc == "TXFAIL":
        assert call(svc, a, "Q", "theirs").tperrno == orvane.TPESVCFAIL
    else:
        assert tp_code(lambda: call(svc, a, "Q", "theirs")) == orvane.TPESVCERR
    assert tp_code(orvane.tpcommit) == orvane.TPEABORT
    assert drain_elsewhere(a) == []


def test_service_cannot_end_its_callers_transaction(tx_server):
    orvane.tpbegin(60)
    assert call("TXOWN", "s", "q", "x").data["data"] == str(orvane.TPEPROTO)
    assert orvane.tpgetlev() is True
    orvane.tpcommit()


# ---- conversations carry the transaction ---------------------------------------------

def talk(space, text, mode, flags=0):
    """Opens a TXTALK conversation (the service gets control) and reads up to
    its end; the last TpRecvRet."""
    cd = orvane.tpconnect("TXTALK", {"data": f"{space} Q {text} {mode}"}, orvane.TPRECVONLY | flags)
    return cd, orvane.tprecv(cd)


@pytest.mark.parametrize("end", ["commit", "abort"])
def test_conversation_work_ends_with_the_callers_transaction(tx_server, spaces, end):
    a, _ = spaces
    orvane.tpbegin(60)
    _, r = talk(a, "conv", "succ")
    assert (r.revent, r.data["data"]) == (orvane.TPEV_SVCSUCC, "lev=1")
    # TPNOTRAN keeps a conversation outside: its work stays whatever the outcome
    _, r = talk(a, "outside", "succ", orvane.TPNOTRAN)
    assert (r.revent, r.data["data"]) == (orvane.TPEV_SVCSUCC, "lev=0")
    assert drain_elsewhere(a) == ["outside"]
    getattr(orvane, "tp" + end)()
    assert drain(a) == (["conv"] if end == "commit" else [])


@pytest.mark.parametrize("mode,revent", [("fail", orvane.TPEV_SVCFAIL), ("die", orvane.TPEV_SVCERR)])
def test_conversation_that_ends_badly_rolls_the_transaction_back(start_server, spaces, mode, revent):
    a, _ = spaces
    start_server("tx_server.py", services=TX_SERVICES)
    orvane.tpbegin(60)
    enq(a, "mine")
    _, r = talk(a, "theirs", mode)
    assert r.revent == revent
    assert tp_code(orvane.tpcommit) == orvane.TPEABORT
    assert drain_elsewhere(a) == []


@pytest.mark.parametrize("how", ["tpdiscon", "tpcommit"])
def test_conversation_cut_off_or_left_open_rolls_the_transaction_back(tx_server, spaces, how):
    a, _ = spaces
    orvane.tpbegin(60)
    cd, r = talk(a, "theirs", "listen")
    assert (r.revent, r.data["data"]) == (orvane.TPEV_SENDONLY, "ready")
    if how == "tpdiscon":
        orvane.tpdiscon(cd)
    assert tp_code(orvane.tpcommit) == orvane.TPEABORT
    assert drain_elsewhere(a) == []
    # the service saw the disconnect; the descriptor is gone either way
    deadline = time.monotonic() + 10
    while call("TXEVENT").data["data"] == "" and time.monotonic() < deadline:
        time.sleep(0.05)
    assert call("TXEVENT").data["data"] == str(orvane.TPEV_DISCONIMM)
    assert tp_code(lambda: orvane.tpdiscon(cd)) == orvane.TPEBADDESC


# ---- the coordinator killed at each step of commit --------------------------------------

_COORDINATOR = """
import orvane, sys
from orvane import TPQCTL
a, b = sys.argv[1], sys.argv[2]
orvane.tpbegin(60)
moved = orvane.tpdequeue(b, "Q", TPQCTL())[1]
orvane.tpenqueue(a, "Q", TPQCTL(), moved)
orvane.tpenqueue(a, "Q", TPQCTL(), {"data": "new"})
orvane.tpcommit()
print("committed")
"""


_COORDINATOR_SEEDED = """
import orvane, sys
from orvane import TPQCTL
orvane.tpenqueue(sys.argv[2], "Q", TPQCTL(), {"data": "moving"}, orvane.TPNOTRAN)
""" + _COORDINATOR


@pytest.mark.parametrize("step,committed", [("prepare", False), ("decision", False), ("phase2", True)])
def test_coordinator_killed_during_commit_leaves_all_or_nothing(spaces, step, committed):
    a, b = spaces
    enq(b, "moving")
    r = subprocess.run([sys.executable, "-c", _COORDINATOR, a, b], capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH, ORV_TX_CRASH=step))
    assert r.returncode == -signal.SIGKILL, r.stderr
    # the spaces are recovered by the next process that opens them
    got_a, got_b = drain_elsewhere(a), drain_elsewhere(b)
    if committed:
        assert (sorted(got_a), got_b) == (["moving", "new"], [])
    else:
        assert (got_a, got_b) == ([], ["moving"])
    assert branches(a) == [] and branches(b) == []


_DECIDED = """
import orvane, sys
from orvane import TPQCTL
a, b = sys.argv[1], sys.argv[2]
orvane.tpenqueue(b, "Q", TPQCTL(), {"data": "moving"}, orvane.TPNOTRAN)
orvane.tpbegin(60)
moved = orvane.tpdequeue(b, "Q", TPQCTL())[1]
orvane.tpenqueue(a, "Q", TPQCTL(), moved)
try:
    orvane.tpcommit()
    print(0)
except orvane.AtmiException as e:
    print(e.code)
"""


def stopped_coordinator(a, b, step, **env):
    """The _DECIDED coordinator, stopped (SIGSTOP) at `step` of its commit."""
    p = subprocess.Popen([sys.executable, "-c", _DECIDED, a, b], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH, ORV_TX_CRASH=step + ":stop",
                                             **env))

    def state():
        with open(f"/proc/{p.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    assert until(lambda: p.poll() is not None or state() == "T"), "the coordinator did not stop"
    assert p.poll() is None, p.stderr.read()
    return p


def resumed(p):
    p.send_signal(signal.SIGCONT)
    out, errs = p.communicate(timeout=120)
    assert p.returncode == 0, errs
    return int(out)


@pytest.mark.parametrize("step,decide,code,in_a,in_b", [
    # the operator agrees with the logged decision, or goes against it
    ("phase2", "--commit", 0, ["moving"], []),
    ("phase2", "--rollback", orvane.TPEHEURISTIC, ["moving"], ["moving"]),
    # decided by hand while the coordinator is still between prepare and its log
    ("decision", "--rollback", orvane.TPEHEURISTIC, ["moving"], ["moving"]),
])
def test_branch_decided_by_hand_against_the_coordinator_gives_heuristic(spaces, step, decide, code, in_a, in_b):
    a, b = spaces
    p = stopped_coordinator(a, b, step)
    try:
        (br,) = branches(b)
        assert br["state"] == "prepared" and br["coordinator"] == "running"
        r = subprocess.run([ORVADMIN, "transactions", b, decide, br["xid"]], capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0 and "by hand" in r.stdout, r.stderr
        assert [x["state"] for x in branches(b)] == ["committed" if decide == "--commit" else "rolled back"]
    finally:
        got = resumed(p)
    assert got == code
    assert (drain_elsewhere(a), drain_elsewhere(b)) == (in_a, in_b)
    assert branches(a) == branches(b) == []


def test_branch_committed_by_hand_when_the_coordinator_rolls_back_gives_heuristic(spaces, tmp_path):
    a, b = spaces
    tlog = tmp_path / "tlog"
    p = stopped_coordinator(a, b, "decision", ORV_TLOGDIR=str(tlog))
    try:
        (br,) = branches(b)
        r = subprocess.run([ORVADMIN, "transactions", b, "--commit", br["xid"]], capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, r.stderr
        # the decision cannot be logged, so the coordinator rolls back
        tlog.rename(tmp_path / "gone")
        tlog.write_text("")
    finally:
        got = resumed(p)
    assert got == orvane.TPEHEURISTIC
    # b's dequeue stands, a's enqueue is undone: the damage the error reports
    assert (drain_elsewhere(a), drain_elsewhere(b)) == ([], [])
    assert branches(a) == branches(b) == []


_HOLD_LOCK = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
sys.stdin.read()
"""


def test_branch_out_of_reach_at_phase_two_gives_hazard_and_recovery_commits_it(spaces):
    a, b = spaces
    p = stopped_coordinator(a, b, "phase2", ORV_TOUT="1")
    # another process holds space b's write lock past the coordinator's time-out
    lock = subprocess.Popen([sys.executable, "-c", _HOLD_LOCK, os.path.join(os.environ["ORV_QDIR"], b + ".qs")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert lock.stdout.readline().strip() == "locked"
        got = resumed(p)
    finally:
        lock.communicate("", timeout=60)
    assert got == orvane.TPEHAZARD
    # the decision was logged: the coordinator is gone, recovery commits b
    assert (drain_elsewhere(a), drain_elsewhere(b)) == (["moving"], [])
    assert branches(a) == branches(b) == []


def test_admin_refuses_a_decision_it_cannot_take(spaces):
    a, _ = spaces
    orvane.tpbegin(60)
    enq(a, "x")
    (br,) = branches(a)
    for args, why in ((["--commit", br["xid"]], "no prepared branch"), (["--rollback", "nonsense"], "not a transaction")):
        r = subprocess.run([ORVADMIN, "transactions", a, *args], capture_output=True, text=True, timeout=120)
        assert r.returncode != 0 and why in r.stderr, r.stderr
    orvane.tpcommit()
    assert drain(a) == ["x"]


def test_admin_lists_a_running_transaction_until_it_ends(spaces):
    a, b = spaces
    orvane.tpbegin(60)
    enq(a, "1")
    enq(a, "2")
    (only,) = branches(a)
    assert (only["state"], only["coordinator"], only["messages"]) == ("active", "running", 2)
    orvane.tpcommit()
    assert branches(a) == []
    bad = subprocess.run([ORVADMIN, "transactions", a, b], capture_output=True, text=True, timeout=120)
    assert bad.returncode == 2 and "--recover" in bad.stderr


def test_admin_recover_drops_records_of_finished_transactions(spaces, tmp_path):
    a, b = spaces
    env = dict(os.environ, ORV_QDIR=str(tmp_path / "q"), ORV_TLOGDIR=str(tmp_path / "t"),
               PYTHONPATH=CHILD_PYTHONPATH)
    # a coordinator killed after the decision leaves its record behind
    r = subprocess.run([sys.executable, "-c", _COORDINATOR_SEEDED, a, b], capture_output=True, text=True,
                       timeout=120, env=dict(env, ORV_TX_CRASH="phase2"))
    assert r.returncode == -signal.SIGKILL, r.stderr
    assert [f for f in os.listdir(tmp_path / "t") if f.endswith(".commit")]
    r = subprocess.run([ORVADMIN, "transactions", "--recover"], capture_output=True, text=True, timeout=120,
                       env=env)
    assert r.returncode == 0, r.stderr
    assert "1 finished decision-log records dropped" in r.stdout
    assert not [f for f in os.listdir(tmp_path / "t") if f.endswith(".commit")]


# ---- load: clients moving messages through two servers, some transactions aborted ------

LOAD_MESSAGES = 40
LOAD_CLIENTS = 8
LOAD_ROUNDS = 12


def _mover(space, seed, rounds):
    """Moves one message per transaction between queues A and B through a
    service; aborts about a third. Returns the committed moves A->B, B->A."""
    import random
    rnd = random.Random(seed)
    moved = {"AB": 0, "BA": 0}
    for _ in range(rounds):
        src, dst = rnd.choice((("A", "B"), ("B", "A")))
        orvane.tpbegin(60)
        try:
            orvane.tpcall("TXMOVE", {"data": f"{space} {src} {dst}"})
        except AtmiException:  # the source queue was empty: nothing to keep
            orvane.tpabort()
            continue
        if rnd.random() < 0.3:
            orvane.tpabort()
            continue
        try:
            orvane.tpcommit()
        except AtmiException as e:
            assert e.code == orvane.TPEABORT, e
            continue
        moved[src + dst] += 1
    return moved


def test_clients_moving_messages_in_transactions_keep_each_in_exactly_one_queue(start_server, spaces, run_clients):
    s, _ = spaces
    for _ in range(2):
        start_server("tx_server.py", services=TX_SERVICES)
    for i in range(LOAD_MESSAGES):
        orvane.tpenqueue(s, "A", TPQCTL(), {"data": f"m{i}"})
    results = run_clients(_mover, [(s, seed, LOAD_ROUNDS) for seed in range(LOAD_CLIENTS)], timeout=600)
    ab = sum(r["AB"] for r in results)
    ba = sum(r["BA"] for r in results)
    in_a, in_b = drain_elsewhere(s, "A"), drain_elsewhere(s, "B")
    assert sorted(in_a + in_b) == sorted(f"m{i}" for i in range(LOAD_MESSAGES))
    assert (len(in_a), len(in_b)) == (LOAD_MESSAGES - ab + ba, ab - ba)
    assert ab + ba > 0  # some transactions did commit
    assert branches(s) == []
