#!/usr/bin/env python3
"""Call benchmark: a Python client calling a Python echo server with a small
UBF buffer, side by side with the native floor (a C++ ping-pong over a Unix
stream socket with the same bytes per request) and, when pyzmq is installed,
the same echo over zmq REQ/REP. When bench/calls_native is built, the same
echo between C++ client and C++ server on the middleware, and from a Python
client to that C++ server, tell the middleware's share from Python's.

    python3 bench/calls.py [--calls N] [--clients K] [--repeat R] [--build DIR]

Prints calls per second, median and 99th-percentile latency for one client
and for K clients (default 8), each the best of R runs (default 3), and the
ratio of the Python client to the floor. Not a test: the figures depend on
the machine and its load.
"""
import argparse
import multiprocessing
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
ECHO_SERVER = ROOT / "tests" / "servers" / "echo_server.py"
REQUEST = {"data": {"T_STRING_FLD": "hello, world", "T_LONG_FLD": 123456789,
                    "T_DOUBLE_FLD": 3.25, "T_SHORT_FLD": 7}}
TARGET_SINGLE = 20000
DEFAULT_PAYLOAD = 256   # floor payload when the real size cannot be seen


# ---- environment -------------------------------------------------------------

def setup_env(build):
    """A private domain for this run; must happen before orvane is used."""
    session = tempfile.mkdtemp(prefix="orvb", dir="/tmp")
    rundir = os.path.join(session, "run")
    os.mkdir(rundir, 0o700)
    os.environ.update({
        "ORV_RUNDIR": rundir,
        "ORV_ULOG": session,
        "ORV_FLDTBLDIR": str(ROOT / "tests" / "data"),
        "ORV_VIEWDIR": str(ROOT / "tests" / "data"),
        "ORV_FIELDTBLS": "test.fd",
        "ORV_VIEWFILES": "test.v",
        "ORV_CRYPTKEY_FILE": os.path.join(session, "cryptkey"),
        "ORV_TOUT": "30",
    })
    if build:
        path = [str(build)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        os.environ["PYTHONPATH"] = os.pathsep.join(path)
        sys.path.insert(0, str(build))
    return session


def start_server(argv, session, name):
    with open(os.path.join(session, name + ".out"), "wb") as log:
        return subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, cwd=session)


def wait_service(svc, procs, timeout=30.0):
    """Until every server in `procs` has its registry entry for `svc`."""
    entries = [os.path.join(os.environ["ORV_RUNDIR"], "svc", svc, f"s{p.pid}") for p in procs]
    deadline = time.monotonic() + timeout
    while not all(os.path.exists(e) for e in entries):
        for p in procs:
            if p.poll() is not None:
                sys.exit(f"bench: server exited with {p.returncode} before advertising {svc}")
        if time.monotonic() > deadline:
            sys.exit(f"bench: {svc} not advertised within {timeout}s")
        time.sleep(0.02)


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


# ---- measuring -------------------------------------------------------------------

def summary(latencies_ns, span_s):
    lat = sorted(latencies_ns)
    return {"calls_per_s": len(lat) / span_s,
            "median_us": lat[len(lat) // 2] / 1e3,
            "p99_us": lat[min(len(lat) - 1, len(lat) * 99 // 100)] / 1e3}


def timed_loop(call, calls):
    """Run `call` `calls` times; returns (start, end, latencies in ns)."""
    clock = time.perf_counter_ns
    lat = [0] * calls
    start = time.monotonic()
    for i in range(calls):
        a = clock()
        call()
        lat[i] = clock() - a
    return start, time.monotonic(), lat


def orvane_client(calls, barrier=None):
    import orvane
    tpcall = orvane.tpcall
    req = REQUEST
    for _ in range(min(2000, calls)):
        tpcall("ECHO", req)
    if barrier is not None:
        barrier.wait()
    return timed_loop(lambda: tpcall("ECHO", req), calls)


def zmq_client(address, payload, calls, barrier=None):
    import zmq
    sock = zmq.Context.instance().socket(zmq.REQ)
    sock.connect(address)
    msg = b"x" * payload

    def call():
        sock.send(msg)
        sock.recv()
    for _ in range(min(2000, calls)):
        call()
    if barrier is not None:
        barrier.wait()
    result = timed_loop(call, calls)
    sock.close(linger=0)
    return result


def zmq_server(address):
    import zmq
    sock = zmq.Context.instance().socket(zmq.REP)
    sock.bind(address)
    while True:
        sock.send(sock.recv())


def _parallel_child(func, args, barrier, out):
    out.put(func(*args, barrier))


def run_parallel(func, args, clients):
    """`clients` processes run func(*args, barrier) at once; one summary."""
    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(clients)
    out = ctx.Queue()
    procs = [ctx.Process(target=_parallel_child, args=(func, args, barrier, out))
             for _ in range(clients)]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
    first = min(r[0] for r in results)
    last = max(r[1] for r in results)
    return summary([x for r in results for x in r[2]], last - first)


def wire_sizes(session, calls=200):
    """Bytes of one request and one reply on the socket, seen by strace in a
    client process (the floor's payload); None without strace."""
    import collections
    import re
    strace = shutil.which("strace")
    if not strace:
        return None
    out = os.path.join(session, "strace.out")
    code = ("import sys; sys.path.insert(0, %r); import orvane, calls\n"
            "for _ in range(%d): orvane.tpcall('ECHO', calls.REQUEST)\n"
            % (str(ROOT / "bench"), calls))
    subprocess.run([strace, "-f", "-qq", "-e", "trace=sendto,recvfrom,sendmsg,recvmsg,write,read",
                    "-o", out, sys.executable, "-c", code], check=True)
    sizes = {"send": collections.Counter(), "recv": collections.Counter()}
    pattern = re.compile(r"(sendto|recvfrom|sendmsg|recvmsg|write|read)\(.*\) = (\d+)$")
    with open(out) as f:
        for line in f:
            m = pattern.search(line)
            if m and int(m.group(2)) > 0:
                kind = "send" if m.group(1) in ("sendto", "sendmsg", "write") else "recv"
                sizes[kind][int(m.group(2))] += 1
    # the size seen once per call is the call's; imports and logging differ
    pick = [size for size, n in sizes["send"].items() if n >= calls]
    pick_r = [size for size, n in sizes["recv"].items() if n >= calls]
    if not pick or not pick_r:
        return None
    return min(pick), min(pick_r)


def find_native(build, name):
    for cand in (pathlib.Path(build or "") / "bench" / name,
                 ROOT / "build" / "dev" / "bench" / name):
        if cand.is_file() and os.access(cand, os.X_OK):
            return str(cand)
    return None


def find_floor(build, session):
    exe = find_native(build, "calls_floor")
    if exe:
        return exe
    cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not cxx:
        return None
    exe = os.path.join(session, "calls_floor")
    subprocess.run([cxx, "-std=c++20", "-O2", "-o", exe,
                    str(ROOT / "bench" / "calls_floor.cpp")], check=True)
    return exe


def run_native(argv):
    import json
    out = subprocess.run([str(a) for a in argv], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def python_single(calls):
    """One client in this process."""
    import orvane
    orvane_client(2000)
    start, end, lat = timed_loop(lambda: orvane.tpcall("ECHO", REQUEST), calls)
    return summary(lat, end - start)


def best_of(repeat, measure):
    """The best of `repeat` runs: the machine's other load only slows runs
    down, so the fastest is the closest to what the code costs."""
    return max((measure() for _ in range(repeat)), key=lambda r: r["calls_per_s"])


def with_server(argv, session, name, body):
    servers = [start_server(argv, session, name)]
    try:
        wait_service("ECHO", servers)
        return body()
    finally:
        stop(servers)


# ---- main ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=20000, help="calls per client")
    ap.add_argument("--clients", type=int, default=8, help="clients of the parallel run")
    ap.add_argument("--repeat", type=int, default=3, help="runs per figure, the best is shown")
    ap.add_argument("--build", default=str(ROOT / "build" / "dev"),
                    help="build directory holding the orvane module")
    opts = ap.parse_args()
    # the servers run in the session directory: a relative build path would not reach them
    opts.build = os.path.abspath(opts.build)

    session = setup_env(opts.build if os.path.isdir(opts.build) else None)
    n, k = opts.calls, opts.clients

    def best(measure, *args):
        return best_of(opts.repeat, lambda: measure(*args))

    def python_server_phase():
        return (wire_sizes(session),
                [("python client -> python server, 1 client", best(python_single, n)),
                 (f"python client -> python server, {k} clients",
                  best(run_parallel, orvane_client, (n,), k))])
    sizes, rows = with_server([sys.executable, ECHO_SERVER], session, "echo",
                              python_server_phase)
    py1, py8 = rows[0][1], rows[1][1]
    req_bytes, rep_bytes = sizes or (DEFAULT_PAYLOAD, DEFAULT_PAYLOAD)
    payload = req_bytes

    native = find_native(opts.build, "calls_native")
    if native:
        def native_server_phase():
            return [("C++ client -> C++ server, 1 client",
                     best(run_native, [native, "client", n, 1])),
                    (f"C++ client -> C++ server, {k} clients",
                     best(run_native, [native, "client", n, k])),
                    ("python client -> C++ server, 1 client", best(python_single, n))]
        rows += with_server([native, "server"], session, "native", native_server_phase)
    else:
        rows.append(("C++ client -> C++ server", "skipped: calls_native is not built"))

    floor1 = floor8 = None
    exe = find_floor(opts.build, session)
    if exe:
        floor1 = best(run_native, [exe, payload, n, 1])
        floor8 = best(run_native, [exe, payload, n, k])
        rows.append(("floor: socket ping-pong, 1 client", floor1))
        rows.append((f"floor: socket ping-pong, {k} clients", floor8))
    else:
        rows.append(("floor: socket ping-pong", "skipped: no C++ compiler and no built calls_floor"))

    try:
        import zmq  # noqa: F401
        address = "ipc://" + os.path.join(session, "zmq")
        ctx = multiprocessing.get_context("spawn")
        zsrv = ctx.Process(target=zmq_server, args=(address,), daemon=True)
        zsrv.start()
        try:
            rows.append(("pyzmq REQ/REP, 1 client",
                         best(lambda: summary(*_span(zmq_client(address, payload, n))))))
            rows.append((f"pyzmq REQ/REP, {k} clients",
                         best(run_parallel, zmq_client, (address, payload, n), k)))
        finally:
            zsrv.kill()
            zsrv.join()
    except ImportError:
        rows.append(("pyzmq REQ/REP", "skipped: pyzmq is not installed"))

    import orvane
    orvane.tpterm()  # leave the domain before its directory goes
    shutil.rmtree(session, ignore_errors=True)

    seen = (f"{req_bytes} bytes per request and {rep_bytes} per reply on the socket"
            if sizes else f"sizes on the socket not seen (no strace): {payload} bytes assumed")
    print(f"calls benchmark: small UBF buffer, {seen}; {opts.calls} calls per client")
    print(f"{'':40}{'calls/s':>10}{'median us':>11}{'p99 us':>10}")
    for name, r in rows:
        if isinstance(r, str):
            print(f"{name:40}{r}")
        else:
            print(f"{name:40}{r['calls_per_s']:10.0f}{r['median_us']:11.1f}{r['p99_us']:10.1f}")
    if floor1:
        print(f"ratio python/floor: 1 client {py1['calls_per_s'] / floor1['calls_per_s']:.2f}, "
              f"{k} clients {py8['calls_per_s'] / floor8['calls_per_s']:.2f}")
    verdict = "met" if py1["calls_per_s"] >= TARGET_SINGLE else "NOT met"
    print(f"target >= {TARGET_SINGLE} calls/s for one python client: {verdict}")


def _span(result):
    start, end, lat = result
    return lat, end - start


if __name__ == "__main__":
    main()
