"""Conversations, notifications, broadcasts and events between hosts of a
domain that spans them (one NATS server, a domain directory and node id per
host)."""
import json
import os
import subprocess
import sys

import orvane as o
from conftest import CHILD_PYTHONPATH, SERVERS_DIR
from nats_support import nats_hosts, nats_server  # noqa: F401 (fixtures)


def _call(svc, fields):
    r = o.tpcall(svc, {"data": fields})
    return r.tperrno, r.tpurcode


def _conversations():
    out = []
    cd = o.tpconnect("TALK", {"data": {"T_STRING_FLD": "succ"}}, o.TPRECVONLY)
    first = o.tprecv(cd)
    end = o.tprecv(cd)
    out.append((first.data["data"]["T_STRING_FLD"], end.revent, end.tpurcode))
    cd = o.tpconnect("PING", {"data": {"T_STRING_FLD": "one"}}, o.TPSENDONLY)
    turns = []
    for word in ("a", "b"):
        o.tpsend(cd, {"data": {"T_STRING_FLD": word}}, o.TPRECVONLY)
        turns.append(o.tprecv(cd).data["data"]["T_LONG_2_FLD"][0])
    o.tpsend(cd, {"data": {"T_STRING_FLD": "bye"}}, o.TPRECVONLY)
    end = o.tprecv(cd)
    out.append((turns, end.revent))
    cd = o.tpconnect("TALK", {"data": {"T_STRING_FLD": "discon"}}, o.TPRECVONLY)
    out.append(o.tprecv(cd).revent)
    return out


def _post(name, n):
    return [o.tppost(name, {"data": {"T_LONG_FLD": i}}) for i in range(n)]


def _count(svc):
    return o.tpcall("COUNT", {"data": {"T_STRING_FLD": svc}}).data["data"]["T_LONG_FLD"][0]


def test_conversation_across_nodes(start_server, nats_hosts, run_clients):
    h1, h2 = nats_hosts(2)
    h2.start(start_server, "conv_server.py", services=["TALK", "PING"])
    (got,) = run_clients(_conversations, [()], env=h1.env)
    assert got[0] == (["hello"], o.TPEV_SVCSUCC, 7)
    assert got[1][0] == [1, 2] and got[1][1] == o.TPEV_SVCSUCC
    assert got[2] == o.TPEV_DISCONIMM


class UnsolClient:
    """unsol_client.py on a host: registers under `name`, collects texts."""

    def __init__(self, host, name):
        env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH, **host.env)
        self.p = subprocess.Popen([sys.executable, str(SERVERS_DIR / "unsol_client.py"), name],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "ready"

    def finish(self):
        self.p.stdin.close()
        out = self.p.stdout.read()
        self.p.wait(30)
        return json.loads(out)


def test_notification_and_broadcast_across_nodes(start_server, nats_hosts, run_clients):
    h1, h2, h3 = nats_hosts(3)
    h2.start(start_server, "notify_server.py", services=["NOTIFYTO", "BCAST", "REGISTER"])
    one, three = UnsolClient(h1, "one"), UnsolClient(h3, "three")
    try:
        calls = [
            # the server on node 2 notifies the client on node 1 and waits for its ack
            ("NOTIFYTO", {"T_STRING_FLD": "direct", "T_STRING_2_FLD": "one", "T_LONG_FLD": o.TPACK}),
            ("BCAST", {"T_STRING_FLD": "node 1 only", "T_STRING_2_FLD": "1"}),
            ("BCAST", {"T_STRING_FLD": "node 3 only", "T_STRING_2_FLD": "3"}),
            ("BCAST", {"T_STRING_FLD": "everyone"}),
        ]
        for svc, fields in calls:
            assert run_clients(_call, [(svc, fields)], env=h3.env) == [(0, 0)]
    finally:
        got_one, got_three = one.finish(), three.finish()
    assert got_one == ["direct", "node 1 only", "everyone"]
    assert got_three == ["node 3 only", "everyone"]


def test_event_posted_on_one_node_reaches_a_subscriber_on_another(start_server, nats_hosts,
                                                                   run_clients):
    h1, h2 = nats_hosts(2)
    subs = [["EVA", None, "SINK1", o.TPEVSERVICE | o.TPEVPERSIST]]
    srv = h2.start(start_server, "event_server.py", services=["SINK1", "COUNT"],
                   env={"SUBS": json.dumps(subs)})
    (listed,) = h1.admin_json("subscriptions")["subscriptions"]
    assert (listed["server"], listed["node"], listed["service"]) == (f"n2-s{srv.pid}", 2, "SINK1")
    assert run_clients(_post, [("EVA", 3)], env=h1.env) == [[1, 1, 1]]
    assert run_clients(_count, [("SINK1",)], env=h1.env) == [3]
    assert run_clients(_post, [("OTHER", 1)], env=h1.env) == [[0]]
