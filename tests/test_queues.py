"""Persistent queues through the module: the control record, enqueue and
dequeue with their selectors, waiting across processes, queue diagnostics."""
import itertools
import os
import threading
import time

import pytest

import orvane
from orvane import AtmiException, QmException, TPQCTL

_names = itertools.count()


@pytest.fixture
def qspace():
    """A queue space name no other test uses."""
    return f"T{os.getpid() % 100000}n{next(_names)}"


def enq(space, queue, data, **ctl):
    return orvane.tpenqueue(space, queue, TPQCTL(**ctl), data)


def deq(space, queue, flags=0, **ctl):
    return orvane.tpdequeue(space, queue, TPQCTL(flags=flags, **ctl))


# ---- the control record ------------------------------------------------------

def test_new_record_is_empty_and_read_only_fields_refuse_assignment():
    c = TPQCTL(urcode=7)
    assert (c.msgid, c.corrid, c.replyqueue, c.failurequeue) == (b"", b"", "", "")
    assert (c.diagnostic, c.diagmsg, c.urcode, c.flags) == (0, "", 7, 0)
    for name in ("urcode", "diagnostic", "diagmsg", "cltid"):
        with pytest.raises(AttributeError):
            setattr(c, name, 1)
    c.msgid = b"x" * 40  # stored unchanged until a call
    assert c.msgid == b"x" * 40


def test_enqueue_assigns_msgid_and_pads_corrid_in_both_records(qspace):
    c = TPQCTL(flags=orvane.TPQCORRID, corrid=b"\x01\x02")
    r = orvane.tpenqueue(qspace, "Q", c, {"data": "hi"})
    assert len(r.msgid) == 32 and c.msgid == r.msgid
    assert c.corrid == b"\x01\x02" + b"\0" * 30
    r2 = enq(qspace, "Q", {"data": "again"})
    assert r2.msgid != r.msgid
    got, buf = deq(qspace, "Q")
    assert got.msgid == r.msgid and got.corrid == c.corrid and buf["data"] == "hi"
    assert isinstance(got.cltid, orvane.CLIENTID)


@pytest.mark.parametrize("buf", [
    {"buftype": "STRING", "data": "text"},
    {"buftype": "UBF", "data": {"T_STRING_FLD": ["a", "b"], "T_LONG_FLD": [5]}},
    {"buftype": "JSON", "data": '{"a": 1}'},
    {"buftype": "CARRAY", "data": b"\0\1\2"},
    {"buftype": "NULL"},
    {"buftype": "VIEW", "subtype": "UBTESTVIEW2", "data": {"tshort1": [5], "tstring1": ["HELLO VIEW"]}},
    {"buftype": "STRING", "data": "with info", "callinfo": {"T_LONG_FLD": [9]}},
])
def test_every_buffer_type_comes_back_as_it_went_in(qspace, buf):
    enq(qspace, "Q", buf)
    _, out = deq(qspace, "Q")
    assert out["buftype"] == buf["buftype"] and out.get("subtype") == buf.get("subtype")
    assert out.get("data") == buf.get("data")
    assert out.get("callinfo") == buf.get("callinfo")


def test_fifo_order_and_peek_leaves_the_message(qspace):
    for i in range(3):
        enq(qspace, "Q", {"data": str(i)})
    _, peeked = deq(qspace, "Q", orvane.TPQPEEK)
    assert peeked["data"] == "0"
    assert [deq(qspace, "Q")[1]["data"] for _ in range(3)] == ["0", "1", "2"]


def test_select_by_corrid_and_by_msgid(qspace):
    ids = [enq(qspace, "Q", {"data": f"m{i}"}, flags=orvane.TPQCORRID, corrid=b"c%d" % (i % 2)).msgid
           for i in range(4)]
    _, b = deq(qspace, "Q", orvane.TPQGETBYCORRID, corrid=b"c1")
    assert b["data"] == "m1"
    _, b = deq(qspace, "Q", orvane.TPQGETBYMSGID, msgid=ids[2] + b"cut off")  # longer than 32: cut
    assert b["data"] == "m2"
    with pytest.raises(QmException) as e:
        deq(qspace, "Q", orvane.TPQGETBYMSGID, msgid=ids[2])
    assert e.value.code == orvane.QMENOMSG and "msgid" in str(e.value)
    with pytest.raises(QmException) as e:
        deq(qspace, "Q", orvane.TPQGETBYCORRID, corrid=b"nope")
    assert e.value.code == orvane.QMENOMSG
    assert [deq(qspace, "Q")[1]["data"] for _ in range(2)] == ["m0", "m3"]


def test_reply_and_failure_queue_names_are_cut_to_15_characters(qspace):
    enq(qspace, "Q", {"data": "x"}, flags=orvane.TPQREPLYQ | orvane.TPQFAILUREQ,
        replyqueue="R" * 20, failurequeue="F" * 16)
    got, _ = deq(qspace, "Q")
    assert (got.replyqueue, got.failurequeue) == ("R" * 15, "F" * 15)
    assert got.flags & orvane.TPQREPLYQ and got.flags & orvane.TPQFAILUREQ


def test_urcode_of_the_enqueuer_comes_back_on_dequeue(qspace):
    orvane.tpenqueue(qspace, "Q", TPQCTL(urcode=42), {"data": "x"})
    assert deq(qspace, "Q")[0].urcode == 42


def test_empty_queue_raises_queue_exception_with_the_stores_text(qspace):
    ctl = TPQCTL()
    with pytest.raises(QmException) as e:
        orvane.tpdequeue(qspace, "EMPTY", ctl)
    assert not isinstance(e.value, AtmiException)
    assert e.value.code == orvane.QMENOMSG == ctl.diagnostic
    assert "EMPTY" in str(e.value) and str(e.value) == ctl.diagmsg


@pytest.mark.parametrize("space, queue, ctl", [
    ("bad/space", "Q", {}),
    ("", "Q", {}),
    ("S" * 16, "Q", {}),
    (None, "Q" * 16, {}),
    (None, "with space", {}),
    (None, "Q", {"flags": orvane.TPQREPLYQ, "replyqueue": ""}),
])
def test_bad_names_give_bad_queue_with_the_fixed_text_on_enqueue(qspace, space, queue, ctl):
    c = TPQCTL(**ctl)
    with pytest.raises(QmException) as e:
        orvane.tpenqueue(qspace if space is None else space, queue, c, {"data": "x"})
    assert e.value.code == orvane.QMEBADQUEUE
    assert str(e.value) == "An invalid or deleted queue name was specified."
    assert c.diagnostic == orvane.QMEBADQUEUE and c.diagmsg  # the store's own text


def test_unsupported_or_conflicting_flags_are_refused(qspace):
    with pytest.raises(QmException) as e:
        enq(qspace, "Q", {"data": "x"}, flags=orvane.TPQPRIORITY)
    assert e.value.code == orvane.QMEINVAL
    with pytest.raises(QmException) as e:
        deq(qspace, "Q", orvane.TPQGETBYMSGID | orvane.TPQGETBYCORRID)
    assert e.value.code == orvane.QMEINVAL
    with pytest.raises(AtmiException) as e:
        orvane.tpenqueue(qspace, "Q", TPQCTL(), {"data": "x"}, orvane.TPCONV)
    assert e.value.code == orvane.TPEINVAL
    # no record at all is refused by the binding, before the middleware is called
    with pytest.raises(TypeError):
        orvane.tpenqueue(qspace, "Q", None, {"data": "x"})
    with pytest.raises(TypeError):
        orvane.tpdequeue(qspace, "Q", None)


def test_msgid_of_another_space_is_a_bad_msgid(qspace):
    other = enq(qspace + "o", "Q", {"data": "x"}).msgid
    enq(qspace, "Q", {"data": "y"})
    with pytest.raises(QmException) as e:
        deq(qspace, "Q", orvane.TPQGETBYMSGID, msgid=other)
    assert e.value.code == orvane.QMEBADMSGID


def test_nochange_accepts_only_ubf_and_keeps_the_message(qspace):
    enq(qspace, "Q", {"data": "a string"})
    with pytest.raises(AtmiException) as e:
        orvane.tpdequeue(qspace, "Q", TPQCTL(), orvane.TPNOCHANGE)
    assert e.value.code == orvane.TPEOTYPE
    assert deq(qspace, "Q")[1]["data"] == "a string"
    enq(qspace, "Q", {"data": {"T_LONG_FLD": 1}})
    assert orvane.tpdequeue(qspace, "Q", TPQCTL(), orvane.TPNOCHANGE)[1]["data"] == {"T_LONG_FLD": [1]}


# ---- waiting -------------------------------------------------------------------

def _enqueue_later(space, queue, delay, text):
    import time
    import orvane
    time.sleep(delay)
    orvane.tpenqueue(space, queue, orvane.TPQCTL(), {"data": text})
    return True


def test_wait_is_woken_by_an_enqueue_in_another_process(qspace, run_clients):
    result = {}

    def waiter():
        t0 = time.monotonic()
        result["buf"] = deq(qspace, "W", orvane.TPQWAIT)[1]
        result["took"] = time.monotonic() - t0

    t = threading.Thread(target=waiter)
    t.start()
    # the waiting thread has released the interpreter lock: this one runs
    run_clients(_enqueue_later, [(qspace, "W", 0.5, "woken")])
    t.join(10)
    assert result["buf"]["data"] == "woken"
    assert 0.4 < result["took"] < 5  # woken, not at ORV_TOUT (10 s)


def test_wait_ends_at_the_time_out_with_tpetime(qspace):
    orvane.tptoutset(1)
    try:
        t0 = time.monotonic()
        with pytest.raises(AtmiException) as e:
            deq(qspace, "W", orvane.TPQWAIT)
        assert e.value.code == orvane.TPETIME
        assert 0.9 < time.monotonic() - t0 < 3
    finally:
        orvane.tptoutset(int(os.environ["ORV_TOUT"]))


def test_wait_by_corrid_skips_other_messages(qspace, run_clients):
    enq(qspace, "W", {"data": "other"}, flags=orvane.TPQCORRID, corrid=b"A")
    out = {}
    t = threading.Thread(target=lambda: out.update(
        r=deq(qspace, "W", orvane.TPQWAIT | orvane.TPQGETBYCORRID, corrid=b"B")))
    t.start()
    time.sleep(0.3)
    enq(qspace, "W", {"data": "mine"}, flags=orvane.TPQCORRID, corrid=b"B")
    t.join(10)
    assert out["r"][1]["data"] == "mine"
    assert deq(qspace, "W")[1]["data"] == "other"


def test_threads_opening_one_space_lose_no_message(qspace):
    """A second thread's opening of a space must leave the first thread's
    connection intact, even when another process then closes the space."""
    import subprocess
    import sys
    from conftest import CHILD_PYTHONPATH
    enq(qspace, "Q", {"data": "first"})  # this thread's connection

    def other_thread():
        enq(qspace, "R", {"data": "other"})
    t = threading.Thread(target=other_thread)
    t.start()
    t.join(60)
    count = ("import orvane, sys\nn = 0\n"
             "while True:\n"
             "    try:\n"
             "        orvane.tpdequeue(sys.argv[1], sys.argv[2], orvane.TPQCTL()); n += 1\n"
             "    except orvane.QmException:\n"
             "        break\n"
             "print(n)\n")

    def taken_elsewhere(queue):
        r = subprocess.run([sys.executable, "-c", count, qspace, queue], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH), timeout=120)
        assert r.returncode == 0, r.stderr
        return int(r.stdout)
    assert taken_elsewhere("R") == 1  # another process opens and closes the space
    for i in range(20):
        enq(qspace, "Q", {"data": f"m{i}"})
    assert taken_elsewhere("Q") == 21
