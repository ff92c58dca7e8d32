"""The client call wrappers: tpcall, tpacall, tpgetrply, tpcancel and their
result records, against real server processes."""

import threading
import time

import pytest

import orvane



@pytest.fixture(scope="module")
def servers(start_module_server):
    start_module_server("echo_server.py", services=["ECHO"])
    start_module_server("slow_server.py", services=["SLOW"])
    start_module_server("fail_server.py", services=["FAIL", "RAISE"])


# ---- without a server ---------------------------------------------------------

def test_unadvertised_service():
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpcall("NO_SUCH_SERVICE", {"data": "x"})
    assert e.value.code == orvane.TPENOENT
    assert e.value.args[1] == e.value.code
    assert str(e.value) == e.value.args[0] and "TPENOENT" in str(e.value)
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpacall("NO_SUCH_SERVICE", {}, orvane.TPNOREPLY)
    assert e.value.code == orvane.TPENOENT


@pytest.fixture
def fresh_context():
    """A context of its own, so that calls left outstanding elsewhere in this
    process do not answer a TPGETANY."""
    _, previous = orvane.tpgetctxt()
    ctx = orvane.tpnewctxt(True, False)
    yield ctx
    orvane.tpsetctxt(previous)
    orvane.tpfreectxt(ctx)


def test_bad_descriptors(fresh_context):
    for args in [(12345,), (0, orvane.TPGETANY | orvane.TPNOBLOCK)]:
        with pytest.raises(orvane.AtmiException) as e:
            orvane.tpgetrply(*args)
        assert e.value.code == orvane.TPEBADDESC


def test_input_refused_before_any_call():
    # the conversion fails first: no TPENOENT although nobody serves it
    with pytest.raises(ValueError, match="^Unsupported buffer type$"):
        orvane.tpcall("NO_SUCH_SERVICE", {"data": None})
    with pytest.raises(ValueError, match="^Unsupported buffer type$"):
        orvane.tpacall("NO_SUCH_SERVICE", ["not", "a", "dict"])


@pytest.mark.parametrize("call", [
    lambda: orvane.tpcall(5, {}),
    lambda: orvane.tpcall("ECHO", {}, "flags"),
    lambda: orvane.tpcall("ECHO"),
    lambda: orvane.tpacall("ECHO", {}, 1.5),
    lambda: orvane.tpgetrply("cd"),
    lambda: orvane.tpcancel(None),
])
def test_argument_types(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call, message", [
    (lambda: orvane.tpcall("ECHO", {}, 0, 1), "at most 3 arguments"),
    (lambda: orvane.tpcall("ECHO", {}, flag=0), "unexpected keyword argument 'flag'"),
    (lambda: orvane.tpcall("ECHO", {}, svc="ECHO"), "multiple values for argument 'svc'"),
    (lambda: orvane.tpacall(svc="ECHO"), "missing required argument 'idata'"),
    (lambda: orvane.tpgetrply(2 ** 40), "cd is out of range"),
    (lambda: orvane.tpcall("ECHO", {}, 2 ** 70), "flags is out of range"),
])
def test_argument_errors_name_the_parameter(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize("name", ["TpReply", "TpReplyCd", "TpSendRet", "TpRecvRet",
                                  "TpGetCtxtRet", "TPTRANID", "TPCONTEXT_T"])
def test_records_have_no_constructor(name):
    with pytest.raises(TypeError):
        getattr(orvane, name)()


# ---- against servers ----------------------------------------------------------------

KINDS = [
    ({}, {"buftype": "NULL"}),
    ({"data": "HELLO"}, {"buftype": "STRING", "data": "HELLO"}),
    ({"data": "A\x00B"}, {"buftype": "STRING", "data": "A"}),
    ({"data": b"\x00\x01"}, {"buftype": "CARRAY", "data": b"\x00\x01"}),
    ({"data": b""}, {"buftype": "CARRAY", "data": b""}),
    ({"buftype": "JSON", "data": '{"a": 1}'}, {"buftype": "JSON", "data": '{"a": 1}'}),
    ({"data": "\u00e9" * 50000}, {"buftype": "STRING", "data": "\u00e9" * 50000}),
    ({"data": {"T_STRING_FLD": ["a", "b"], "T_LONG_FLD": 5}},
     {"buftype": "UBF", "data": {"T_LONG_FLD": [5], "T_STRING_FLD": ["a", "b"]}}),
    ({"data": {}}, {"buftype": "UBF", "data": {}}),
    ({"buftype": "VIEW", "subtype": "UBTESTVIEW2", "data": {"tlong1": 100000}},
     {"buftype": "VIEW", "subtype": "UBTESTVIEW2", "data": {"tlong1": [100000]}}),
]


@pytest.mark.parametrize("request_buf, reply", KINDS)
def test_buffer_kinds_cross_processes(servers, request_buf, reply):
    tperrno, tpurcode, data = orvane.tpcall("ECHO", request_buf)
    assert (tperrno, tpurcode, data) == (0, 0, reply)


class _Flags:
    """An integer-like flags value, as the calls accept one."""

    def __index__(self):
        return 0


def test_arguments_by_keyword(servers):
    r = orvane.tpcall(svc="ECHO", idata={"data": "kw"}, flags=_Flags())
    assert r.data == {"buftype": "STRING", "data": "kw"}
    assert orvane.tpcall(b"ECHO", {"data": "bytes name"}, False).data["data"] == "bytes name"
    cd = orvane.tpacall("ECHO", flags=0, idata={"data": "kw async"})
    assert orvane.tpgetrply(flags=0, cd=cd).data["data"] == "kw async"


def test_requests_in_turn_share_nothing(servers):
    # each reply holds exactly its own request, whatever came before it
    plenty = {"T_STRING_FLD": ["s%d" % i for i in range(200)], "T_LONG_FLD": list(range(100))}
    big = {"T_CARRAY_FLD": [b"\x01" * 100000]}
    sequence = [
        ({"data": plenty}, plenty),
        ({"data": {"T_SHORT_FLD": 3}}, {"T_SHORT_FLD": [3]}),
        ({"data": {"T_PTR_FLD": {"data": "pointed"}}},
         {"T_PTR_FLD": [{"buftype": "STRING", "data": "pointed"}]}),
        ({"data": {}}, {}),
        ({"data": big}, big),
        ({"data": {"T_LONG_FLD": 1}, "callinfo": {"T_STRING_FLD": "ci"}}, {"T_LONG_FLD": [1]}),
        ({"data": {"T_LONG_FLD": 2}}, {"T_LONG_FLD": [2]}),
        ({"data": {"T_DOUBLE_FLD": 1.5}}, {"T_DOUBLE_FLD": [1.5]}),
    ]
    for _ in range(2):
        for request, fields in sequence:
            data = orvane.tpcall("ECHO", request).data
            assert data["data"] == fields
            assert ("callinfo" in data) == ("callinfo" in request)
            cd = orvane.tpacall("ECHO", request)
            assert orvane.tpgetrply(cd).data["data"] == fields


def test_replies_unlike_their_requests_in_turn(servers):
    # a reply may come back in the very buffer its request went out in: each
    # result holds the reply's fields, never what the request had there
    for i in range(3):
        request = {"data": {"T_LONG_FLD": i, "T_STRING_FLD": "r%d" % i}}
        fields = orvane.tpcall("ECHOPID", request).data["data"]
        assert fields["T_LONG_FLD"] == [i] and fields["T_STRING_FLD"] == ["r%d" % i]
        assert fields["T_LONG_2_FLD"][0] > 0
        failed = orvane.tpcall("FAIL", request)
        assert (failed.tperrno, failed.tpurcode) == (orvane.TPESVCFAIL, i)
        assert failed.data["data"] == {"T_STRING_FLD": ["failed as asked"]}
        with pytest.raises(orvane.AtmiException) as e:
            orvane.tpcall("RAISE", request)
        assert e.value.code == orvane.TPESVCERR
        assert orvane.tpcall("ECHO", request).data["data"] == {"T_LONG_FLD": [i], "T_STRING_FLD": ["r%d" % i]}
        cd = orvane.tpacall("FAIL", request)
        assert orvane.tpgetrply(cd).data["data"] == {"T_STRING_FLD": ["failed as asked"]}
        cd = orvane.tpacall("ECHOPID", request)
        assert orvane.tpgetrply(cd).data["data"]["T_LONG_FLD"] == [i]
        assert request == {"data": {"T_LONG_FLD": i, "T_STRING_FLD": "r%d" % i}}


def test_nochange_of_an_async_reply(servers):
    # tpgetrply's reply slot is a UBF buffer
    cd = orvane.tpacall("ECHO", {"data": {"T_LONG_FLD": 4}})
    assert orvane.tpgetrply(cd, orvane.TPNOCHANGE).data["data"] == {"T_LONG_FLD": [4]}
    cd = orvane.tpacall("ECHO", {"data": "text"})
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpgetrply(cd, orvane.TPNOCHANGE)
    assert e.value.code == orvane.TPEOTYPE


def test_reply_record(servers):
    r = orvane.tpcall("ECHO", {"data": "x"})
    assert type(r).__name__ == "TpReply"
    assert (r.tperrno, r.tpurcode, r.data, r.cd) == (0, 0, {"buftype": "STRING", "data": "x"}, -1)
    assert (r[0], r[1], r[2]) == (0, 0, r.data)
    assert r.data is r.data                     # the stored object, not a copy
    with pytest.raises(IndexError) as e:
        r[3]
    assert str(e.value) == ""
    with pytest.raises(TypeError):
        r[-1]
    with pytest.raises(ValueError):
        a, b, c, d = r
    with pytest.raises(AttributeError):
        r.tperrno = 5


def test_async_call_and_reply(servers):
    cd = orvane.tpacall("ECHO", {"data": "async"})
    assert cd > 0
    r = orvane.tpgetrply(cd)
    assert type(r).__name__ == "TpReplyCd"
    tperrno, tpurcode, data, got_cd = r
    assert (tperrno, tpurcode, data, got_cd) == (0, 0, {"buftype": "STRING", "data": "async"}, cd)
    with pytest.raises(IndexError):
        r[4]
    assert orvane.tpacall("ECHO", {"data": "x"}, orvane.TPNOREPLY) == 0


def test_getany_returns_the_descriptor_that_arrived(servers, fresh_context):
    slow = orvane.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 1.0, "T_STRING_FLD": "slow"}})
    fast = orvane.tpacall("ECHO", {"data": "fast"})
    first = orvane.tpgetrply(0, orvane.TPGETANY)
    assert first.cd == fast and first.data["data"] == "fast"
    second = orvane.tpgetrply(0, orvane.TPGETANY)
    assert second.cd == slow and second.data["data"]["T_STRING_FLD"] == ["slow"]


def test_cancel(servers):
    cd = orvane.tpacall("ECHO", {"data": "cancelled"})
    assert orvane.tpcancel(cd) is None
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpgetrply(cd)
    assert e.value.code == orvane.TPEBADDESC


def test_service_failure_is_returned_not_raised(servers):
    tperrno, tpurcode, data = orvane.tpcall("FAIL", {"data": {"T_LONG_FLD": 42}})
    assert (tperrno, tpurcode) == (orvane.TPESVCFAIL, 42)
    assert data["data"]["T_STRING_FLD"] == ["failed as asked"]
    cd = orvane.tpacall("FAIL", {"data": {"T_LONG_FLD": 7}})
    tperrno, tpurcode, data, got_cd = orvane.tpgetrply(cd)
    assert (tperrno, tpurcode, got_cd) == (orvane.TPESVCFAIL, 7, cd)


def test_service_error_raises(servers):
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpcall("RAISE", {"data": "x"})
    assert e.value.code == orvane.TPESVCERR


def test_nochange_accepts_only_the_reply_buffer_type(servers):
    # tpcall's reply slot is a NULL buffer: a STRING reply breaks the rule
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpcall("ECHO", {"data": "x"}, orvane.TPNOCHANGE)
    assert e.value.code == orvane.TPEOTYPE
    assert orvane.tpcall("ECHO", {}, orvane.TPNOCHANGE).data == {"buftype": "NULL"}


def test_block_time_of_the_next_call(servers):
    orvane.tpsblktime(1, orvane.TPBLK_NEXT)
    started = time.monotonic()
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpcall("SLOW", {"data": {"T_DOUBLE_FLD": 3.0}})
    assert e.value.code == orvane.TPETIME
    assert time.monotonic() - started < 2.5
    # the setting applied to that call only, and the late reply is dropped
    assert orvane.tpcall("SLOW", {"data": {"T_DOUBLE_FLD": 0.0, "T_LONG_FLD": 9}}).data[
        "data"]["T_LONG_FLD"] == [9]


def test_lock_is_released_while_a_call_blocks(servers):
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=count)
    t.start()
    try:
        ticks.clear()
        orvane.tpcall("SLOW", {"data": {"T_DOUBLE_FLD": 0.5}})
        during = len(ticks)
    finally:
        done.set()
        t.join()
    assert during >= 10


def test_callinfo_crosses_processes(servers):
    r = orvane.tpcall("ECHO", {"data": "x", "callinfo": {"T_SHORT_FLD": 55}})
    assert r.data == {"buftype": "STRING", "data": "x", "callinfo": {"T_SHORT_FLD": [55]}}


def test_priority_of_the_next_call(servers):
    orvane.tpcall("ECHO", {})
    default = orvane.tpgprio()
    orvane.tpsprio(10)
    orvane.tpcall("ECHO", {})
    assert orvane.tpgprio() == default + 10
    orvane.tpcall("ECHO", {})                # applied to one call only
    assert orvane.tpgprio() == default
    orvane.tpsprio(77, orvane.TPABSOLUTE)
    orvane.tpcall("ECHO", {})
    assert orvane.tpgprio() == 77
    for args in [(0, orvane.TPABSOLUTE), (101, orvane.TPABSOLUTE), (-101,), (5, 0x1)]:
        with pytest.raises(orvane.AtmiException) as e:
            orvane.tpsprio(*args)
        assert e.value.code == orvane.TPEINVAL


def test_threads_call_at_once(servers):
    # each thread has its own context: every reply is its own request's, and a
    # failing call in one thread leaves the others' results alone
    errors, results = [], {}

    def worker(n):
        try:
            got = []
            for i in range(200):
                got.append(orvane.tpcall("ECHO", {"data": f"{n}:{i}"}).data["data"])
                if i % 50 == 0:
                    try:
                        orvane.tpcall("NO_SUCH_SERVICE", {})
                    except orvane.AtmiException as e:
                        got.append(e.code)
            results[n] = got
        except Exception as e:        # reported below, with the thread's number
            errors.append((n, repr(e)))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for n in range(6):
        want = []
        for i in range(200):
            want.append(f"{n}:{i}")
            if i % 50 == 0:
                want.append(orvane.TPENOENT)
        assert results[n] == want


# ---- records as tuples ----------------------------------------------------------------

def _record(cls, state):
    """A record as unpickling makes it: the only way besides the calls."""
    r = cls.__new__(cls)
    r.__setstate__(state)
    return r


def _ctx():
    """The thread's context handle, the thread left in it."""
    ctx = orvane.tpgetctxt()[1]
    orvane.tpsetctxt(ctx)
    return ctx


RECORDS = [
    # class, state (all fields), what it unpacks into
    ("TpReply", (11, 7, {"data": "x"}, -1), (11, 7, {"data": "x"})),
    ("TpReplyCd", (0, 0, {"data": "y"}, 3), (0, 0, {"data": "y"}, 3)),
    ("TpSendRet", (22, 5, 8), (22, 5, 8)),
    ("TpRecvRet", (0, 1, 2, {"data": "z"}), (0, 1, 2, {"data": "z"})),
    ("TpGetCtxtRet", (0, "ctx"), (0, "ctx")),
]


@pytest.mark.parametrize("name, state, items", RECORDS, ids=[r[0] for r in RECORDS])
def test_record_behaves_like_its_tuple(name, state, items):
    import pickle
    cls = getattr(orvane, name)
    ctx = _ctx()
    state = tuple(ctx if v == "ctx" else v for v in state)
    items = tuple(ctx if v == "ctx" else v for v in items)
    r = _record(cls, state)
    assert len(r) == len(items) and tuple(r) == items and list(iter(r)) == list(items)
    assert [r[i] for i in range(len(items))] == list(items)
    assert r == items and r == _record(cls, state) and not (r != items)
    other = list(state)
    other[0] += 1
    assert r != _record(cls, tuple(other)) and r != list(items) and r != None
    # repr names the class and every field
    fields = [n for n in cls.__dict__ if not n.startswith("_")]
    text = repr(r)
    assert text.startswith(name + "(") and all("%s=" % f in text for f in fields), text
    copy = pickle.loads(pickle.dumps(r))
    assert type(copy) is cls and copy == r and repr(copy) == text
    with pytest.raises(TypeError):
        hash(r)
    for f in fields:
        with pytest.raises(AttributeError):
            setattr(r, f, 1)
    with pytest.raises(ValueError):
        _record(cls, state[:-1])


def _echo_in_child(text):
    return orvane.tpcall("ECHO", {"data": text}), orvane.tpgetrply(orvane.tpacall("ECHO", {"data": text}))


def test_records_travel_between_processes(servers, run_clients):
    # the child's records come back pickled
    [(reply, reply_cd)] = run_clients(_echo_in_child, [("far",)])
    assert type(reply) is orvane.TpReply and reply == orvane.tpcall("ECHO", {"data": "far"})
    assert reply.cd == -1 and reply.data == {"buftype": "STRING", "data": "far"}
    assert type(reply_cd) is orvane.TpReplyCd and len(reply_cd) == 4 and reply_cd.cd > 0
    assert repr(reply) == "TpReply(tperrno=0, tpurcode=0, data={'buftype': 'STRING', 'data': 'far'}, cd=-1)"


def test_context_handle_compares_by_its_bytes():
    import pickle
    ctx = _ctx()
    same = _ctx()
    assert ctx == same and hash(ctx) == hash(same) and ctx is not same
    assert pickle.loads(pickle.dumps(ctx)) == ctx
    assert repr(ctx) == "TPCONTEXT_T(%r)" % ctx.ctx_bytes


def test_context_current_on_another_thread_is_not_freed(servers):
    ready, go_on = threading.Event(), threading.Event()
    box = {}

    def holder():
        box["ctx"] = orvane.tpnewctxt(True, False)
        box["before"] = orvane.tpcall("ECHO", {"data": "before"})[2]["data"]
        ready.set()
        go_on.wait(30)
        box["after"] = orvane.tpcall("ECHO", {"data": "after"})[2]["data"]
        orvane.tpsetctxt(None)

    t = threading.Thread(target=holder)
    t.start()
    try:
        assert ready.wait(30)
        with pytest.raises(orvane.AtmiException) as e:
            orvane.tpfreectxt(box["ctx"])
        assert e.value.code == orvane.TPESYSTEM
    finally:
        go_on.set()
        t.join(30)
    assert (box["before"], box["after"]) == ("before", "after")
    orvane.tpfreectxt(box["ctx"])  # current nowhere now
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpsetctxt(box["ctx"])
    assert e.value.code == orvane.TPENOENT
