"""Domains that span hosts, for the tests: a private nats-server (JetStream,
loopback, its own store directory) and "hosts" joined to it, each a domain
directory and node id of its own, like separate machines.

Fixtures (import them into a test module):
  nats_server   the server, shared by a module's tests; restart() and
                stop()/start() for the failure tests.
  nats_hosts    nats_hosts(n): n hosts (nodes 1..n) of a fresh domain, so
                tests never see each other's registry.
Tests skip when nats-server is missing on a developer's machine, and fail in
CI (CI set), where scripts/setup.sh installs it.
"""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

import pytest

from conftest import CHILD_PYTHONPATH, SESSION_DIR, find_tool

NATS_SERVER = shutil.which("nats-server")
ORVADMIN = find_tool("orvadmin")


def require_nats():
    why = "nats-server is not installed (scripts/setup.sh installs it)"
    if not NATS_SERVER:
        if os.environ.get("CI"):
            pytest.fail(why, pytrace=False)
        pytest.skip(why)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NatsServer:
    def __init__(self):
        self.port = _free_port()
        self.store = tempfile.mkdtemp(prefix="nats.", dir=str(SESSION_DIR))
        self.log = os.path.join(self.store, "server.log")
        self.url = f"nats://127.0.0.1:{self.port}"
        self.proc = None
        self.start()

    def start(self):
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                [NATS_SERVER, "-js", "-a", "127.0.0.1", "-p", str(self.port), "-sd", self.store],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("nats-server did not start: " + pathlib.Path(self.log).read_text(),
                                pytrace=False)
                time.sleep(0.02)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def restart(self):
        self.stop()
        self.start()


class Host:
    """One machine of a domain: its node id and domain directory."""

    def __init__(self, nats, domain, node):
        self.node = node
        self.rundir = pathlib.Path(tempfile.mkdtemp(prefix=f"h{node}.", dir=str(SESSION_DIR)))
        os.chmod(self.rundir, 0o700)
        self.env = {"ORV_NATS_URL": nats.url, "ORV_DOMAIN": domain, "ORV_NODEID": str(node),
                    "ORV_RUNDIR": str(self.rundir), "ORV_ULOG": str(self.rundir)}

    def admin(self, *args, check=True):
        env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH, **self.env)
        res = subprocess.run([ORVADMIN, *args], env=env, capture_output=True, text=True, timeout=30)
        if check:
            assert res.returncode == 0, res.stderr
        return res

    def admin_json(self, *args):
        return json.loads(self.admin(*args, "--json").stdout)

    def epid(self, pid, kind="s"):
        return f"n{self.node}-{kind}{pid}"

    def advertised(self, srv):
        """The services server process `srv` of this host advertises."""
        res = self.admin("services", "--json", check=False)
        if res.returncode != 0:
            return set()
        me = self.epid(srv.pid)
        return {s["service"] for s in json.loads(res.stdout)["services"]
                if any(p["epid"] == me for p in s["servers"])}

    def start(self, start_server, script, services=(), env=None, **kw):
        """Start a server on this host."""
        return start_server(script, services=services, rundir=self.rundir,
                            env=dict(self.env, **(env or {})), advertised=self.advertised, **kw)


@pytest.fixture(scope="module")
def nats_server():
    require_nats()
    if ORVADMIN is None:
        pytest.skip("orvadmin not built")
    srv = NatsServer()
    yield srv
    srv.stop()
    shutil.rmtree(srv.store, ignore_errors=True)


@pytest.fixture
def nats_hosts(nats_server):
    domain = "t" + uuid.uuid4().hex[:12]
    return lambda n: [Host(nats_server, domain, node) for node in range(1, n + 1)]
