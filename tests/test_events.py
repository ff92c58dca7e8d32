"""Events between real processes: subscriptions made by servers (registry
entries), tppost matching names and filters, counting the services that took
an event, dropping subscriptions of failing services, subscriptions that go
with their server (also after SIGKILL), TPNOREPLY, and posts under load."""
import collections
import json
import os
import pathlib
import time

import pytest

import orvane
from conftest import SESSION_RUNDIR
from test_server_admin import ORVADMIN, admin, admin_json

SERVICES = ("SINK1", "SINK2", "SINK3", "FAIL", "SLOW", "COUNT", "SUBCTL")


def start_events(start_server, subs=(), rundir=None, env=None):
    full = {"SUBS": json.dumps([list(s) for s in subs])}
    full.update(env or {})
    return start_server("event_server.py", services=SERVICES, rundir=rundir, env=full)


def subs_of(srv, rundir=None):
    """The ids of the subscription entries of server `srv`."""
    d = pathlib.Path(rundir or SESSION_RUNDIR) / "sub"
    prefix = "s%d." % srv.pid
    return sorted(int(p.name[len(prefix):]) for p in d.glob(prefix + "*")) if d.exists() else []


def subctl(**fields):
    return orvane.tpcall("SUBCTL", {"data": fields})


def count(svc):
    return orvane.tpcall("COUNT", {"data": {"T_STRING_FLD": svc}}).data["data"]["T_LONG_FLD"][0]


def test_subscribe_post_unsubscribe(start_server):
    srv = start_events(start_server)
    r = subctl(T_STRING_FLD="EVA", T_STRING_3_FLD="SINK1", T_LONG_FLD=orvane.TPEVSERVICE)
    assert r.tperrno == 0
    sub = r.data["data"]["T_LONG_3_FLD"][0]
    assert sub > 0 and subs_of(srv) == [sub]
    assert orvane.tppost("EVA", {"data": {"T_LONG_FLD": 1}}) == 1
    assert count("SINK1") == 1
    assert subctl(T_LONG_2_FLD=1, T_LONG_3_FLD=sub).tperrno == 0
    assert subs_of(srv) == []
    again = subctl(T_LONG_2_FLD=1, T_LONG_3_FLD=sub)
    assert (again.tperrno, again.tpurcode) == (orvane.TPESVCFAIL, orvane.TPEINVAL)
    assert orvane.tppost("EVA", {"data": {"T_LONG_FLD": 1}}) == 0
    assert count("SINK1") == 1


@pytest.mark.parametrize("expr, flt, svc, flags", [
    ("(", None, "SINK1", orvane.TPEVSERVICE),              # expression does not compile
    ("", None, "SINK1", orvane.TPEVSERVICE),               # no expression
    (None, None, "SINK1", orvane.TPEVSERVICE),
    ("EV", "(", "SINK1", orvane.TPEVSERVICE),              # filter neither UBF nor regex
    ("EV", None, "SINK1", 0),                              # TPEVSERVICE missing
    ("EV", None, "SINK1", orvane.TPEVSERVICE | orvane.TPEVQUEUE),
    ("EV", None, None, orvane.TPEVSERVICE),                # no service
    ("EV", None, "A/B", orvane.TPEVSERVICE),
])
def test_subscribe_refuses_what_cannot_work(start_server, expr, flt, svc, flags):
    srv = start_events(start_server)
    fields = {"T_LONG_FLD": flags}
    for name, value in (("T_STRING_FLD", expr), ("T_STRING_2_FLD", flt), ("T_STRING_3_FLD", svc)):
        if value is not None:
            fields[name] = value
    r = subctl(**fields)
    assert (r.tperrno, r.tpurcode) == (orvane.TPESVCFAIL, orvane.TPEINVAL)
    assert subs_of(srv) == []


def test_unsubscribe_of_an_id_that_is_not_ours(start_server):
    a = start_events(start_server, [("EVB", None, "SINK1", orvane.TPEVSERVICE)])
    (theirs,) = subs_of(a)
    b = start_events(start_server)
    # calls spread over both servers; whichever takes it does not own `theirs` + 1000
    for sub in (theirs + 1000, 0, -5):
        r = subctl(T_LONG_2_FLD=1, T_LONG_3_FLD=sub)
        assert (r.tperrno, r.tpurcode) == (orvane.TPESVCFAIL, orvane.TPEINVAL)
    assert subs_of(a) == [theirs] and subs_of(b) == []


def test_subscribe_outside_a_server():
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpsubscribe("EV", None, orvane.TPEVCTL(orvane.TPEVSERVICE, "SINK1"))
    assert e.value.code == orvane.TPEPROTO


def test_names_and_filters_decide_who_gets_an_event(start_server):
    start_events(start_server, [
        ("MATCH\\..*", None, "SINK1", orvane.TPEVSERVICE),
        ("MATCH\\.NEW", "T_LONG_FLD > 100", "SINK2", orvane.TPEVSERVICE),
        ("MATCH\\.PRICE|MATCH\\.QUOTE", "AC.*", "SINK3", orvane.TPEVSERVICE),
    ])
    cases = [  # event, data, services that take it
        ("MATCH.NEW", {"data": {"T_LONG_FLD": 50}}, {"SINK1"}),
        ("MATCH.NEW", {"data": {"T_LONG_FLD": 500}}, {"SINK1", "SINK2"}),
        ("MATCH.PRICE", {"data": "ACME"}, {"SINK1", "SINK3"}),
        ("MATCH.QUOTE", {"data": "xACME"}, {"SINK1"}),         # the whole text must match
        ("MATCH.PRICE", {"data": {"T_LONG_FLD": 1}}, {"SINK1"}),  # "AC.*" is no UBF filter
        ("MATCH.OTHER", {"buftype": "NULL"}, {"SINK1"}),
        ("MATCH", {"data": "ACME"}, set()),                    # the whole name must match
        ("XMATCH.NEW", {"data": {"T_LONG_FLD": 500}}, set()),
    ]
    expected = collections.Counter()
    for event, data, takers in cases:
        assert orvane.tppost(event, data) == len(takers), (event, data)
        expected.update(takers)
    assert {s: count(s) for s in ("SINK1", "SINK2", "SINK3")} == \
        {s: expected[s] for s in ("SINK1", "SINK2", "SINK3")}


def test_failing_service_drops_its_subscription_unless_it_persists(start_server):
    srv = start_events(start_server, [
        ("EVFAIL", None, "FAIL", orvane.TPEVSERVICE),
        ("EVFAIL", None, "FAIL", orvane.TPEVSERVICE | orvane.TPEVPERSIST),
        ("EVFAIL", None, "SINK1", orvane.TPEVSERVICE),
    ])
    one, persistent, sink = subs_of(srv)
    assert orvane.tppost("EVFAIL", {"data": "x"}) == 1
    assert subs_of(srv) == [persistent, sink]
    assert orvane.tppost("EVFAIL", {"data": "x"}) == 1
    assert subs_of(srv) == [persistent, sink]
    assert count("FAIL") == 3 and count("SINK1") == 2


def test_subscriptions_go_with_their_server(start_server):
    stopped = start_events(start_server, [("EVGONE", None, "SINK1", orvane.TPEVSERVICE)])
    killed = start_events(start_server, [("EVGONE", None, "SINK2", orvane.TPEVSERVICE)])
    assert len(subs_of(stopped)) == len(subs_of(killed)) == 1
    assert orvane.tppost("EVGONE", {"data": "x"}) == 2
    stopped.stop()
    assert subs_of(stopped) == []
    killed.kill()
    assert subs_of(killed)  # still there: nobody noticed yet
    assert orvane.tppost("EVGONE", {"data": "x"}) == 0  # counts nobody at once
    assert subs_of(killed) == []


def test_tpnoreply_is_not_held_up_by_a_slow_subscriber(start_server):
    start_events(start_server, [("EVSLOW", None, "SLOW", orvane.TPEVSERVICE),
                                ("EVSLOW", None, "SINK1", orvane.TPEVSERVICE)])
    started = time.monotonic()
    for _ in range(3):
        assert orvane.tppost("EVSLOW", {"data": "x"}, orvane.TPNOREPLY) == 2
    assert time.monotonic() - started < 1  # before the first SLOW delivery ends
    started = time.monotonic()
    assert orvane.tppost("EVSLOW", {"data": "x"}) == 2  # waits for SLOW, behind the three
    assert time.monotonic() - started >= 1


def _post_many(prefix, first, n):
    total = 0
    for i in range(first, first + n):
        total += orvane.tppost(prefix, {"data": {"T_LONG_FLD": i}})
    return total


def test_posts_from_many_processes_reach_each_subscriber_exactly_once(start_server, run_clients, tmp_path):
    files = [tmp_path / ("sub%d.txt" % i) for i in range(3)]
    for i, f in enumerate(files):
        start_events(start_server, [("EVLOAD", None, "SINK%d" % (i + 1), orvane.TPEVSERVICE),
                                    ("EVLOAD", "T_LONG_FLD % 2 == 0", "SINK1", orvane.TPEVSERVICE)],
                     env={"COUNT_FILE": str(f)})
    posters, per = 8, 150
    took = run_clients(_post_many, [("EVLOAD", k * per, per) for k in range(posters)])
    events = range(posters * per)
    evens = [e for e in events if e % 2 == 0]
    assert sum(took) == 3 * len(events) + 3 * len(evens)
    for i, f in enumerate(files):
        seen = collections.Counter(tuple(line.split()) for line in f.read_text().splitlines())
        want = collections.Counter({("SINK%d" % (i + 1), str(e)): 1 for e in events})
        want.update({("SINK1", str(e)): 1 for e in evens})
        assert seen == want


@pytest.mark.skipif(ORVADMIN is None, reason="orvadmin not built")
def test_orvadmin_lists_subscriptions(start_server, private_rundir):
    srv = start_events(start_server, [("ADM\\..*", "T_LONG_FLD > 1", "SINK1", orvane.TPEVSERVICE),
                                      ("ADM2", None, "SINK2", orvane.TPEVSERVICE | orvane.TPEVPERSIST)],
                       rundir=private_rundir)
    subs = admin_json("subscriptions", rundir=private_rundir)["subscriptions"]
    assert [(s["eventexpr"], s["filter"], s["service"], s["pid"], s["program"], s["flags"])
            for s in subs] == [
        ("ADM\\..*", "T_LONG_FLD > 1", "SINK1", srv.pid, "event_server", ["TPEVSERVICE"]),
        ("ADM2", None, "SINK2", srv.pid, "event_server", ["TPEVSERVICE", "TPEVPERSIST"])]
    lines = admin("subscriptions", rundir=private_rundir, check=0).stdout.splitlines()
    assert lines[0].split() == ["ID", "EVENT", "FILTER", "SERVICE", "SERVER", "FLAGS"]
    assert "ADM\\..*" in lines[1] and "T_LONG_FLD > 1" in lines[1] and "SINK1" in lines[1]
    assert "TPEVSERVICE,TPEVPERSIST" in lines[2] and "pid %d" % srv.pid in lines[2]
    srv.stop()
    assert admin_json("subscriptions", rundir=private_rundir)["subscriptions"] == []


@pytest.mark.parametrize("args, flags, name1, name2", [
    ((), 0, "", ""),
    ((orvane.TPEVSERVICE, "SVC"), orvane.TPEVSERVICE, "SVC", ""),
    ((0, "A" * 40, "B" * 31), 0, "A" * 30, "B" * 30),       # cut to 30 characters
    ((0, "é" * 20), 0, "é" * 15, ""),                        # never inside a character
    ((0, None, "x"), 0, "", "x"),
])
def test_tpevctl_record(args, flags, name1, name2):
    ctl = orvane.TPEVCTL(*args)
    assert (ctl.flags, ctl.name1, ctl.name2) == (flags, name1, name2)
    for attr in ("flags", "name1", "name2"):
        with pytest.raises(AttributeError):
            setattr(ctl, attr, 1)
    assert orvane.TPEVCTL(name2="k", flags=orvane.TPEVPERSIST).name2 == "k"
