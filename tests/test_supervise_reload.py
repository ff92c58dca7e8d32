"""orvadmin supervise applying a changed orvconfig.xml on SIGHUP, with real
processes: a server whose env or threads changed has its instances replaced
one at a time while clients keep calling it, none of their calls failing; a
changed definition that does not start leaves the old instances serving; a
file that does not parse is refused and nothing running is touched."""
import json
import signal
import sys
import time

import pytest

from test_domain_boot import SERVER, Domain, _wait_for, domain_up


@pytest.fixture
def domain(private_rundir, run_clients):
    d = Domain(private_rundir, run_clients)
    yield d
    d.cleanup()


def _server(name, services, tag, count=1, threads=1, extra=""):
    return (f'<server name="{name}" command="{sys.executable} {SERVER}" count="{count}" '
            f'threads="{threads}" restart="yes" env="SERVICES={services} REPLY_TAG={tag} {extra}"/>')


def _call_until_stopped(services, stop_file, tag):
    """Calls the services in turn until stop_file exists (at most two
    minutes); each call as (service, id, error code or 0, the tag of the
    configuration that served it)."""
    import os
    import orvane
    out, i = [], 0
    end = time.time() + 120
    while not os.path.exists(stop_file) and time.time() < end:
        svc = services[i % len(services)]
        rid = f"{tag}-{i}"
        i += 1
        try:
            r = orvane.tpcall(svc, {"data": {"T_STRING_FLD": rid}})
            out.append((svc, rid, 0, r.data["data"]["T_STRING_2_FLD"][0]))
        except orvane.AtmiException as e:
            out.append((svc, rid, e.code, None))
    return out


def _tags(svc, n):
    import orvane
    return [orvane.tpcall(svc, {"data": {}}).data["data"]["T_STRING_2_FLD"][0] for _ in range(n)]


def _replaced(domain, name, old_pids):
    inst = domain.status()[0][name]["instances"]
    return all(i["state"] == "running" and i["pid"] not in old_pids and i["replacement"] is None
               for i in inst)


def test_changed_env_replaces_instances_one_at_a_time_under_load(domain):
    calls = domain.rundir.parent / (domain.rundir.name + ".calls")
    stop = domain.rundir.parent / (domain.rundir.name + ".stop")
    def config(tag, delay):
        # solo has one instance: its slow replacement must serve before it stops
        extra = f"CALLS_FILE={calls} INIT_DELAY={delay}"
        domain.write("\n".join([_server("roll", "ROLL", tag, count=2, extra=extra),
                                _server("solo", "SOLO", tag, extra=extra),
                                _server("steady", "STEADY", "s1")]))
    config("v1", 0)
    sup = domain.supervise()
    _wait_for(lambda: domain_up(domain), what="the domain to be up")
    old, solo, steady = domain.pids("roll"), domain.pids("solo"), domain.pids("steady")
    results = []
    import threading
    t = threading.Thread(target=lambda: results.extend(domain._run_clients(
        _call_until_stopped, [(["ROLL", "SOLO"], str(stop), f"c{i}") for i in range(2)],
        env={"ORV_RUNDIR": str(domain.rundir)}, timeout=300)))
    t.start()
    try:
        _wait_for(lambda: calls.exists() and
                  {l.split("-")[0] for l in calls.read_text().split()} == {"c0", "c1"},
                  timeout=120, what="both clients calling")
    except BaseException:
        stop.write_text("")
        raise

    seen = []

    def done():
        servers, st = domain.status()
        seen.append((st["unconfigured"], [i["replacement"] for s in servers.values() for i in s["instances"]]))
        return _replaced(domain, "roll", old) and _replaced(domain, "solo", solo)
    try:
        config("v2", 1.5)
        sup.send_signal(signal.SIGHUP)
        _wait_for(done, timeout=120, what="the instances of roll and solo replaced")
        # the clients go on calling the new instances for a moment before they stop
        time.sleep(1)
    finally:
        stop.write_text("")
        t.join(300)
    # status names each replacement with its instance while it starts
    assert any(r for _, reps in seen for r in reps) and not any(u for u, _ in seen), seen

    assert len(results) == 2
    for client in results:
        assert client and all(code == 0 for _, _, code, _ in client), \
            [c for c in client if c[2]][:5]
        for svc in ("ROLL", "SOLO"):
            tags = [tag for s, _, _, tag in client if s == svc]
            # v1 before the change, both while it rolls, only v2 once it is done
            assert tags[0] == "v1" and set(tags[-5:]) == {"v2"}, (svc, tags)
    served = calls.read_text().split()
    assert len(served) == len(set(served)), "a request ran twice"
    assert sorted(served) == sorted(rid for client in results for _, rid, _, _ in client)
    assert set(domain.calls("ROLL", 4)) <= set(domain.pids("roll"))
    assert domain.pids("steady") == steady, "an unchanged server was restarted"

    log = domain.ulog()
    assert "server roll: its definition changed (env): its instances are replaced one at a time" in log
    for i, pid in enumerate(old):
        assert f"server roll[{i}] (pid {pid}): env changed: starting its replacement" in log
        assert f"server roll[{i}] (pid {pid}) stopped: replaced after a configuration change" in log
    # one at a time: the second replacement starts only after the first old instance stopped
    assert log.index(f"server roll[0] (pid {old[0]}) stopped") < \
        log.index(f"server roll[1] (pid {old[1]}): env changed")
    sup.send_signal(signal.SIGTERM)
    assert sup.wait(120) == 0


def test_bad_changes_leave_the_running_servers_alone_and_a_good_one_applies(domain):
    domain.write("\n".join([_server("svc", "SVC", "v1"),
                            _server("dead", "DEAD", "d1", extra="FAIL_INIT=1")]))
    sup = domain.supervise("--backoff", "50", "--max-restarts", "1")
    _wait_for(lambda: domain.status()[0]["svc"]["instances"][0]["state"] == "running" and
              domain.status()[0]["dead"]["instances"][0]["state"] == "failed",
              timeout=60, what="svc up and dead left failed")
    pid = domain.pids("svc")[0]

    def applied(n):
        return lambda: domain.ulog().count("SIGHUP: configuration") + \
            domain.ulog().count("SIGHUP: the configuration is not applied") >= n

    # a file that does not parse: file, line and reason, and nothing touched
    domain.cfg.write_text("<orvconfig>\n" + _server("svc", "SVC", "v2") + "\n<server name=\"x\">\n")
    sup.send_signal(signal.SIGHUP)
    _wait_for(applied(1), what="the broken file to be refused")
    refused = [l for l in domain.ulog().splitlines() if "is not applied" in l][0]
    assert f"{domain.cfg}:" in refused and "Premature end of data" in refused, refused

    # a definition whose new instance fails its tpsvrinit: the old one keeps serving
    domain.write("\n".join([_server("svc", "SVC", "v2", extra="FAIL_INIT=1"),
                            _server("dead", "DEAD", "d1", extra="FAIL_INIT=1")]))
    sup.send_signal(signal.SIGHUP)
    _wait_for(lambda: "from the changed definition failed" in domain.ulog(), timeout=60,
              what="the failed replacement to be reported")
    assert f"pid {pid} keeps running the previous definition" in domain.ulog()
    time.sleep(0.5)  # it is not tried again until the next SIGHUP
    assert domain.ulog().count("starting its replacement") == 1
    inst = domain.status()[0]["svc"]["instances"][0]
    assert (inst["pid"], inst["state"], inst["replacement"]) == (pid, "running", None)
    assert domain._run_clients(_tags, [("SVC", 2)], env={"ORV_RUNDIR": str(domain.rundir)})[0] == ["v1"] * 2

    # a good change: svc is replaced with two threads, dead is started again
    domain.write("\n".join([_server("svc", "SVC", "v3", threads=2),
                            _server("dead", "DEAD", "d2")]))
    sup.send_signal(signal.SIGHUP)
    _wait_for(lambda: _replaced(domain, "svc", [pid]) and
              domain.status()[0]["dead"]["instances"][0]["state"] == "running",
              timeout=60, what="the good change to be applied")
    env = {"ORV_RUNDIR": str(domain.rundir)}
    assert domain._run_clients(_tags, [("SVC", 2)], env=env)[0] == ["v3"] * 2
    assert domain._run_clients(_tags, [("DEAD", 1)], env=env)[0] == ["d2"]
    new = domain.pids("svc")[0]
    servers = json.loads(domain.admin("--json", "servers", check=0).stdout)["servers"]
    assert [s["threads"] for s in servers if s["pid"] == new] == [2]
    assert "(pid %d): env, threads changed" % pid in domain.ulog()
    sup.send_signal(signal.SIGTERM)
    assert sup.wait(120) == 0


def test_only_changes_to_how_a_server_runs_replace_it(domain):
    for d in ("a", "b"):
        (domain.rundir.parent / (domain.rundir.name + d)).mkdir()

    def config(restart="yes", args="", cwd="a"):
        domain.write(f'<server name="w" command="{sys.executable} {SERVER}" args="{args}" restart="{restart}" '
                     f'cwd="{domain.rundir.name}{cwd}" env="SERVICES=W CALLS_FILE=calls.txt"/>')

    def reload(n):
        sup.send_signal(signal.SIGHUP)
        _wait_for(lambda: domain.ulog().count("SIGHUP: configuration") == n, what=f"reload {n}")

    config()
    sup = domain.supervise()
    _wait_for(lambda: domain_up(domain), what="the domain to be up")
    pid = domain.pids("w")[0]
    config(restart="no")
    reload(1)
    time.sleep(0.3)
    assert domain.pids("w") == [pid] and "replacement" not in domain.ulog()

    for n, (change, what) in enumerate([({"args": "--extra"}, "args"), ({"args": "--extra", "cwd": "b"}, "cwd")]):
        config(restart="no", **change)
        reload(n + 2)
        _wait_for(lambda: _replaced(domain, "w", [pid]), what=f"w replaced after its {what} changed")
        assert f"server w[0] (pid {pid}): {what} changed: starting its replacement" in domain.ulog()
        pid = domain.pids("w")[0]
    domain.calls("W", 1, tag="in-b")
    assert (domain.rundir.parent / (domain.rundir.name + "b") / "calls.txt").read_text() == "in-b0\n"
    sup.send_signal(signal.SIGTERM)
    assert sup.wait(120) == 0


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_a_new_supervisor_replaces_instances_of_another_definition(domain):
    domain.write(_server("x", "X", "v1"))
    domain.admin("boot", check=0)
    booted = domain.pids("x")[0]
    # the file changed before supervise: what boot started is stale; its
    # replacement is slow, and this supervisor is killed while it starts
    domain.write(_server("x", "X", "v2", extra="INIT_DELAY=3"))
    first = domain.supervise()
    orphan = _wait_for(lambda: domain.status()[0]["x"]["instances"][0]["replacement"], what="a replacement")
    first.kill()
    first.wait(60)

    domain.write(_server("x", "X", "v3"))
    domain.supervise()
    _wait_for(lambda: _replaced(domain, "x", [booted, orphan]), timeout=60, what="x replaced")
    assert _gone(orphan) and _gone(booted)
    env = {"ORV_RUNDIR": str(domain.rundir)}
    assert domain._run_clients(_tags, [("X", 3)], env=env)[0] == ["v3"] * 3
    log = domain.ulog()
    assert f"server x[0]: the replacement (pid {orphan}) that an earlier supervisor left stopped" in log
    assert f"server x[0] (pid {booted}): its definition changed: starting its replacement" in log
