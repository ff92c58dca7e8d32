"""Calls in a domain that spans hosts: clients and servers on different
nodes, joined through one NATS server, as one domain."""
import time

import pytest

import orvane
from nats_support import nats_hosts, nats_server  # noqa: F401 (fixtures)


def _echo(n):
    out = []
    for i in range(n):
        r = orvane.tpcall("ECHO", {"data": f"hello {i}"})
        out.append(r.data["data"])
    cd = orvane.tpacall("ECHO", {"data": "async"})
    out.append(orvane.tpgetrply(cd).data["data"])
    return out


def _nobody():
    t = time.monotonic()
    try:
        orvane.tpcall("NOBODY", {"data": "x"})
    except orvane.AtmiException as e:
        return e.code, time.monotonic() - t
    return None, 0


def _pids(n):
    return [orvane.tpcall("ECHOPID", {"data": {"T_STRING_FLD": "x"}}).data["data"]["T_LONG_2_FLD"][0]
            for _ in range(n)]


def test_client_on_one_node_calls_a_server_on_another(start_server, nats_hosts, run_clients):
    h1, h2 = nats_hosts(2)
    srv = h2.start(start_server, "echo_server.py", services=["ECHO"])
    (got,) = run_clients(_echo, [(20,)], env=h1.env)
    assert got == [f"hello {i}" for i in range(20)] + ["async"]
    ((code, took),) = run_clients(_nobody, [()], env=h1.env)
    assert code == orvane.TPENOENT and took < 1.0
    # the operator of either host sees the server of node 2 as such
    (entry,) = h1.admin_json("servers")["servers"]
    assert (entry["pid"], entry["node"], entry["epid"]) == (srv.pid, 2, f"n2-s{srv.pid}")
    assert entry["requests"] == 21
    services = {s["service"]: s["servers"] for s in h1.admin_json("services")["services"]}
    assert [p["node"] for p in services["ECHO"]] == [2]
    assert "on node 2" in h1.admin("services").stdout


def test_providers_on_two_nodes_share_the_load(start_server, nats_hosts, run_clients):
    h1, h2, h3 = nats_hosts(3)
    a = h1.start(start_server, "echo_server.py", services=["ECHOPID"])
    b = h2.start(start_server, "echo_server.py", services=["ECHOPID"])
    (pids,) = run_clients(_pids, [(40,)], env=h3.env)
    assert set(pids) == {a.pid, b.pid}
    assert min(pids.count(a.pid), pids.count(b.pid)) >= 10, pids


@pytest.mark.parametrize("name,value,says", [
    ("ORV_DOMAIN", "two.parts", "ORV_DOMAIN"),
    ("ORV_DOMAIN", "x" * 65, "ORV_DOMAIN"),
    ("ORV_DOMAIN", "sp ace", "ORV_DOMAIN"),
    ("ORV_NODEID", "33", "ORV_NODEID"),
    ("ORV_NODEID", "one", "ORV_NODEID"),
])
def test_a_bad_domain_name_or_node_id_is_refused(nats_hosts, run_clients, name, value, says):
    (h1,) = nats_hosts(1)
    env = dict(h1.env, **{name: value})
    ((code, _),) = run_clients(_nobody, [()], env=env)
    assert code == orvane.TPESYSTEM
    h1.env = env
    res = h1.admin("servers", check=False)
    assert res.returncode != 0 and says in res.stderr


def _pid_call(svc, fields):
    r = orvane.tpcall(svc, {"data": fields})
    return r.tperrno, r.data["data"].get("T_LONG_2_FLD"), r.data["data"].get("T_STRING_2_FLD")


def test_forwarded_and_deferred_calls_are_answered_across_nodes(start_server, nats_hosts,
                                                                run_clients):
    h1, h2, h3 = nats_hosts(3)
    echo = h3.start(start_server, "echo_server.py", services=["ECHOPID"])
    h2.start(start_server, "forward_server.py", services=["FWD"], env={"FORWARD_TO": "ECHOPID"})
    main = h2.start(start_server, "deferred_server.py", services=["DEFERP"])
    finisher = h3.start(start_server, "deferred_server.py", services=["FINISH"],
                        env={"ROLE": "finisher"})
    got = run_clients(_pid_call, [("FWD", {"T_STRING_FLD": "x"}),
                                  ("DEFERP", {"T_STRING_FLD": "y"})], env=h1.env)
    # node 2 passed the call on to node 3, which answered node 1 directly
    assert got[0] == (0, [echo.pid], ["forwarded"])
    # node 2 handed its request's context to node 3, which answered it
    assert got[1][:2] == (0, [finisher.pid]) and finisher.pid != main.pid


def _big_echo(size):
    r = orvane.tpcall("ECHO", {"buftype": "STRING", "data": "x" * size + "end"})
    return len(r.data["data"]), r.data["data"][-3:]


def test_messages_larger_than_one_nats_message_travel_whole(start_server, nats_hosts, run_clients):
    h1, h2 = nats_hosts(2)
    h2.start(start_server, "echo_server.py", services=["ECHO"])
    # the NATS server takes 1 MiB per message
    sizes = [(1 << 20) - 100, 3 << 20, 17 << 20]
    assert run_clients(_big_echo, [(s,) for s in sizes], env=h1.env) == [(s + 3, "end") for s in sizes]


def _call_in_forked_child():
    import os
    orvane.tpcall("ECHO", {"data": "parent"})
    pid = os.fork()
    if pid == 0:
        try:
            orvane.tpcall("ECHO", {"data": "child"})
            code = 0
        except orvane.AtmiException as e:
            code = e.code
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    # the parent's connection is intact
    return os.waitstatus_to_exitcode(status), orvane.tpcall("ECHO", {"data": "again"}).data["data"]


def test_a_forked_child_does_not_use_its_parents_connection(start_server, nats_hosts, run_clients):
    h1, h2 = nats_hosts(2)
    h2.start(start_server, "echo_server.py", services=["ECHO"])
    assert run_clients(_call_in_forked_child, [()], env=h1.env) == [(orvane.TPESYSTEM, "again")]
