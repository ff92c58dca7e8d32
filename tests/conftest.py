"""Shared test fixtures: a private domain for the whole session, real server
processes, and client code run in separate processes.

The environment is set at import, before any test touches the middleware,
because the middleware reads its configuration from the environment.

Fixtures:
  start_server(script, services=(...), args=(), rundir=None, env=None, ...)
      start ``python script`` as a server and wait until its services are
      advertised (advertised=fn(server) -> names says what it advertises
      where the domain has no registry directory, see nats_support);
      stopped with SIGTERM at teardown (function scope).
  start_module_server: the same, shared by the tests of one module.
  private_rundir: a fresh, empty domain directory of its own.
  run_clients(func, [args, ...], env=None, timeout=...)
      run ``func(*args)`` in one new Python process per args tuple, all at
      once; returns their results in order, fails with the child's
      traceback when one raises.
  domain_services(rundir=None, epid=None): names of the services advertised.
  find_tool(name): path of a middleware program such as orvadmin.
"""

import multiprocessing
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

import pytest

TESTS_DIR = pathlib.Path(__file__).resolve().parent
DATA_DIR = TESTS_DIR / "data"
SERVERS_DIR = TESTS_DIR / "servers"


# ---- the session's private domain ------------------------------------------

def _setup_session_env():
    # Child processes (servers, clients) inherit the variables and must keep
    # the parent's session rather than make their own.
    existing = os.environ.get("ORV_TEST_SESSION")
    if existing and os.path.isdir(existing):
        return pathlib.Path(existing), False
    # Short path under /tmp: socket paths must fit a Unix socket address.
    session = pathlib.Path(tempfile.mkdtemp(prefix="orvt", dir="/tmp"))
    os.chmod(session, 0o700)
    rundir = session / "run"
    rundir.mkdir(mode=0o700)
    # Settings of the user's own domain must not reach the tests (logger
    # settings may, to debug them).
    for name in ("ORV_QDIR", "ORV_TLOGDIR", "ORV_TX_CRASH", "ORV_CONFIG", "ORV_CRYPTKEY", "ORV_NODEID", "ORV_THREADS"):
        os.environ.pop(name, None)
    os.environ.update({
        "ORV_TEST_SESSION": str(session),
        "ORV_RUNDIR": str(rundir),
        "ORV_ULOG": str(session),
        "ORV_FLDTBLDIR": str(DATA_DIR),
        "ORV_VIEWDIR": str(DATA_DIR),
        "ORV_FIELDTBLS": "test.fd",
        "ORV_VIEWFILES": "test.v",
        "ORV_CRYPTKEY_FILE": str(session / "cryptkey"),
        "ORV_QDIR": str(session / "qspace"),
        "ORV_TLOGDIR": str(session / "tlog"),
        "ORV_TOUT": os.environ.get("ORV_TEST_TOUT", "10"),
    })
    return session, True


# Built with the sanitizers (ORV_SANITIZE=ON): the interpreter runs with the
# ASan runtime preloaded.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

SESSION_DIR, _OWN_SESSION = _setup_session_env()
SESSION_RUNDIR = pathlib.Path(os.environ["ORV_RUNDIR"])


def _child_pythonpath():
    """PYTHONPATH for child processes: ours, plus where orvane is found."""
    import importlib.util
    parts = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    found = importlib.util.find_spec("orvane")
    if found is not None and found.origin:
        moddir = str(pathlib.Path(found.origin).resolve().parent)
        if moddir not in parts:
            parts.insert(0, moddir)
    parts.append(str(SERVERS_DIR))
    return os.pathsep.join(parts)


CHILD_PYTHONPATH = _child_pythonpath()


def find_tool(name):
    """A middleware program (orvadmin, orvqfwd): on PATH or beside the
    interpreter when installed, in the build tree beside the module in a
    development build; None when it is not built."""
    import importlib.util
    exe = shutil.which(name) or shutil.which(name, path=os.path.dirname(sys.executable))
    if exe:
        return exe
    found = importlib.util.find_spec("orvane")
    if found is None or not found.origin:
        return None
    cand = pathlib.Path(found.origin).resolve().parent / "middleware" / name
    return str(cand) if os.access(cand, os.X_OK) else None


def pytest_unconfigure(config):
    if _OWN_SESSION and not os.environ.get("ORV_TEST_KEEP"):
        shutil.rmtree(SESSION_DIR, ignore_errors=True)


# ---- looking at a domain -----------------------------------------------------

def domain_services(rundir=None, epid=None):
    """The services advertised in domain `rundir` (by endpoint `epid` only,
    when given): the registry keeps one entry svc/<service>/<epid> per
    provider, names starting with '.' being work files."""
    svcdir = pathlib.Path(rundir or SESSION_RUNDIR) / "svc"
    names = set()
    try:
        services = list(svcdir.iterdir())
    except OSError:
        return names
    for svc in services:
        try:
            providers = [e.name for e in svc.iterdir() if not e.name.startswith(".")]
        except OSError:
            continue
        if (epid in providers) if epid else providers:
            names.add(svc.name)
    return names


# ---- server processes ----------------------------------------------------------

class ServerProcess:
    """One running server program and its captured output."""

    def __init__(self, script, args, rundir, env, logpath):
        self.script = str(script)
        self.rundir = pathlib.Path(rundir)
        self.logpath = logpath
        full_env = dict(os.environ)
        full_env.update({"ORV_RUNDIR": str(rundir), "PYTHONPATH": CHILD_PYTHONPATH,
                         "PYTHONUNBUFFERED": "1"})
        full_env.update(env or {})
        with open(logpath, "wb") as log:
            self.proc = subprocess.Popen([sys.executable, self.script, *map(str, args)],
                                         env=full_env, cwd=str(SESSION_DIR),
                                         stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        self.needed_kill = False
        self.advertised_by = None

    def output(self):
        try:
            return pathlib.Path(self.logpath).read_text(errors="replace")
        except OSError:
            return ""

    def alive(self):
        return self.proc.poll() is None

    def describe(self):
        return (f"server {pathlib.Path(self.script).name} (pid {self.pid}, "
                f"exit {self.proc.returncode}); its output:\n{self.output()}")

    def advertised(self):
        """What this server advertises (a domain over NATS has no registry
        directory: the group's `advertised` function then says)."""
        if self.advertised_by:
            return self.advertised_by(self)
        return domain_services(self.rundir, f"s{self.pid}")

    def wait_services(self, services, timeout):
        deadline = time.monotonic() + timeout
        wanted = set(services)
        while True:
            if not self.alive():
                pytest.fail(f"server died before advertising {sorted(wanted)}: "
                            + self.describe(), pytrace=False)
            missing = wanted - self.advertised()
            if not missing:
                return
            if time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"services {sorted(missing)} not advertised within "
                            f"{timeout}s: " + self.describe(), pytrace=False)
            time.sleep(0.02)

    def signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def kill(self):
        """SIGKILL, and wait for the process to be gone."""
        self.signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self, grace=10.0):
        """SIGTERM, then SIGKILL after `grace` seconds; returns the exit code."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.needed_kill = True
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class ServerGroup:
    def __init__(self, default_rundir):
        self.default_rundir = default_rundir
        self.servers = []

    def start(self, script, services=(), args=(), rundir=None, env=None,
              timeout=30.0, check_exit=True, advertised=None):
        script = pathlib.Path(script)
        if not script.is_absolute() and not script.exists():
            script = SERVERS_DIR / script
        rundir = pathlib.Path(rundir or self.default_rundir)
        logpath = tempfile.mktemp(prefix=f"{script.stem}.", suffix=".out",
                                  dir=str(SESSION_DIR))
        srv = ServerProcess(script, args, rundir, env, logpath)
        srv.check_exit = check_exit
        srv.advertised_by = advertised
        self.servers.append(srv)
        srv.wait_services(services, timeout)
        return srv

    def stop_all(self):
        problems = []
        for srv in reversed(self.servers):
            was_running = srv.alive()
            code = srv.stop()
            if srv.needed_kill:
                problems.append("did not stop on SIGTERM and was killed: " + srv.describe())
            elif was_running and srv.check_exit and code != 0:
                problems.append("exited badly on SIGTERM: " + srv.describe())
        self.servers.clear()
        if problems:
            pytest.fail("\n\n".join(problems), pytrace=False)


@pytest.fixture
def start_server():
    group = ServerGroup(SESSION_RUNDIR)
    yield group.start
    group.stop_all()


@pytest.fixture(scope="module")
def start_module_server():
    group = ServerGroup(SESSION_RUNDIR)
    yield group.start
    group.stop_all()


@pytest.fixture
def private_rundir():
    path = pathlib.Path(tempfile.mkdtemp(prefix="d", dir=str(SESSION_DIR)))
    os.chmod(path, 0o700)
    return path


# ---- clients in other processes ------------------------------------------------

def _client_trampoline(conn, env, modname, qualname, args):
    try:
        os.environ.update(env)
        import importlib
        obj = importlib.import_module(modname)
        for part in qualname.split("."):
            obj = getattr(obj, part)
        conn.send((True, obj(*args)))
    except BaseException:
        conn.send((False, traceback.format_exc()))
    finally:
        conn.close()


def _run_clients(func, arglist, env=None, timeout=120.0):
    ctx = multiprocessing.get_context("spawn")
    child_env = {"PYTHONPATH": CHILD_PYTHONPATH}
    child_env.update(env or {})
    procs = []
    for args in arglist:
        parent, child = ctx.Pipe(duplex=False)
        p = ctx.Process(target=_client_trampoline,
                        args=(child, child_env, func.__module__, func.__qualname__,
                              tuple(args)))
        p.start()
        child.close()
        procs.append((p, parent))
    deadline = time.monotonic() + timeout
    results, errors = [], []
    for i, (p, conn) in enumerate(procs):
        left = max(0.0, deadline - time.monotonic())
        if conn.poll(left):
            try:
                ok, value = conn.recv()
            except EOFError:
                ok, value = False, "client process ended without a result"
        else:
            ok, value = False, f"client process gave no result within {timeout}s"
        p.join(max(0.0, deadline - time.monotonic()) + 1)
        if p.is_alive():
            p.kill()
            p.join()
        if not ok:
            errors.append(f"client {i} (args {arglist[i]!r}, exit {p.exitcode}):\n{value}")
        results.append(value if ok else None)
    if errors:
        pytest.fail("\n".join(errors), pytrace=False)
    return results


@pytest.fixture
def run_clients():
    return _run_clients


@pytest.fixture(name="domain_services")
def _domain_services_fixture():
    return domain_services
