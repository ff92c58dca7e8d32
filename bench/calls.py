#!/usr/bin/env python3
"""Call benchmark: a Python client calling a Python echo server with a small
UBF buffer, side by side with the native floor (a C++ ping-pong over a Unix
stream socket with the same bytes per request) and, when pyzmq is installed,
the same echo over zmq REQ/REP. When bench/calls_native is built, the same
echo between C++ client and C++ server on the middleware, from a Python
client to that C++ server and from a C++ client to the Python server, tell
the middleware's share from Python's, and the client's from the server's.

    python3 bench/calls.py [--calls N] [--clients K] [--repeat R] [--build DIR]

Prints calls per second, median and 99th-percentile latency for one client
and for K clients (default 8), each the best of R rounds (default 3) in
which every row is measured in turn, and the ratios of the Python and the
C++ rows to the floor. One more floor row has its server compute 3 us per
request: a server doing nothing lets the kernel run both ends as one, and
that row shows what even a little work per request costs. Then (unless --no-large) STRING
calls of 1 KiB to 64 MiB to the Python echo server: time per call and
throughput for each size, the ratio of 16 MiB to 4 MiB (4.0 is linear), and
the 1 MiB call against pyzmq REQ/REP echoing the same number of raw bytes
(each the best call over rounds that call every size, and pyzmq, in turn).
Then (unless --no-nats) the same echo with the domain on NATS (client on node
1, server on node 2, one and K clients) beside its floor (the same bytes
echoed on libnats alone) and the same echo on nats-py request/reply
(bench/calls_nats.py). Then (unless --no-threads) a server of bench/thread_server.py with
ORV_THREADS=1 and =4, each called by 4 clients: calls per second of a
service that computes and of one that sleeps 1 ms, and the ratio of 4
threads to 1 (targets: at least 0.9 and at least 3).
Not a test: the figures depend on the machine and its load.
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

import calls_nats

ROOT = pathlib.Path(__file__).resolve().parent.parent
ECHO_SERVER = ROOT / "tests" / "servers" / "echo_server.py"
THREAD_SERVER = ROOT / "bench" / "thread_server.py"
REQUEST = {"data": {"T_STRING_FLD": "hello, world", "T_LONG_FLD": 123456789,
                    "T_DOUBLE_FLD": 3.25, "T_SHORT_FLD": 7}}
TARGET_SINGLE = 20000
FLOOR_BUSY_NS = 3000
FLOOR_BUSY = f"floor, server busy {FLOOR_BUSY_NS // 1000} us per request, 1 client"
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


def find_floor(build, session, name="calls_floor", libs=()):
    """A native floor program: built, or compiled here; None when it cannot be."""
    exe = find_native(build, name)
    if exe:
        return exe
    cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not cxx:
        return None
    exe = os.path.join(session, name)
    built = subprocess.run([cxx, "-std=c++20", "-O2", "-o", exe, str(ROOT / "bench" / f"{name}.cpp"), *libs],
                           capture_output=True)
    return exe if built.returncode == 0 else None


def run_native(argv):
    import json
    out = subprocess.run([str(a) for a in argv], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


# the largest is what a message may carry: 64 MiB less room for its headers
LARGE_SIZES = [1 << 10, 64 << 10, 1 << 20, 4 << 20, 16 << 20, (64 << 20) - 4096]


def large_calls(size, calls, warm=2):
    """Best time of one STRING call of `size` characters, echoed."""
    import orvane
    req = {"buftype": "STRING", "data": "x" * size}
    for _ in range(warm):
        assert len(orvane.tpcall("ECHO", req)[2]["data"]) == size
    best = float("inf")
    for _ in range(calls):
        t0 = time.perf_counter()
        orvane.tpcall("ECHO", req)
        best = min(best, time.perf_counter() - t0)
    return best


def zmq_large(address, size, calls, warm=2):
    import zmq
    sock = zmq.Context.instance().socket(zmq.REQ)
    sock.connect(address)
    msg = b"x" * size
    best = float("inf")
    for i in range(calls + warm):
        t0 = time.perf_counter()
        sock.send(msg)
        sock.recv()
        if i >= warm:
            best = min(best, time.perf_counter() - t0)
    sock.close(linger=0)
    return best


def large_phase(session, repeat, address=None):
    """Rows of the large-buffer table, (size, seconds per call), and the
    pyzmq 1 MiB call (None without `address`): each the best call over
    several rounds, every round calling each size in turn, so that a burst
    of load elsewhere on the machine slows all sizes alike, not just one."""
    rounds = max(5, repeat)

    def body():
        best = dict.fromkeys(LARGE_SIZES, float("inf"))
        zbest = float("inf")
        for r in range(rounds):
            warm = 2 if r == 0 else 0
            for size in LARGE_SIZES:
                calls = max(3 * repeat, min(200, (256 << 20) // size // 4))
                calls = max(2, -(-calls // rounds))
                best[size] = min(best[size], large_calls(size, calls, warm))
                if address and size == 1 << 20:
                    zbest = min(zbest, zmq_large(address, size, max(2, 100 // rounds), warm))
        return [(s, best[s]) for s in LARGE_SIZES], (zbest if address else None)
    return with_server([sys.executable, ECHO_SERVER], session, "echo-large", body)


def print_large(rows, zmq_1m):
    print("large STRING calls to the python echo server (best call of several rounds, each size in turn)")
    print(f"{'size':>10}{'ms/call':>12}{'MB/s':>10}")
    per = dict(rows)
    for size, t in rows:
        label = f"{round(size / (1 << 20))} MiB" if size >= 1 << 20 else f"{size >> 10} KiB"
        print(f"{label:>10}{t * 1e3:12.3f}{2 * size / t / 1e6:10.0f}")
    print(f"ratio 16 MiB / 4 MiB: {per[16 << 20] / per[4 << 20]:.2f} (linear 4.0, target <= 4.5)")
    if zmq_1m:
        print(f"1 MiB: pyzmq REQ/REP {zmq_1m * 1e3:.3f} ms/call; orvane/pyzmq speed "
              f"{zmq_1m / per[1 << 20]:.2f} (target >= 1.0)")
    else:
        print("1 MiB against pyzmq: skipped (pyzmq is not installed)")


def service_client(svc, calls, barrier=None):
    import orvane
    for _ in range(min(50, calls)):
        orvane.tpcall(svc, REQUEST)
    if barrier is not None:
        barrier.wait()
    return timed_loop(lambda: orvane.tpcall(svc, REQUEST), calls)


def threads_measure(session, repeat, clients=4):
    """{(service, threads): calls per second} with `clients` clients."""
    out = {}
    for threads in (1, 4):
        os.environ["ORV_THREADS"] = str(threads)
        try:
            def body():
                return {svc: best_of(repeat, lambda: run_parallel(service_client, (svc, calls), clients))
                        for svc, calls in (("COMPUTE", 1500), ("SLEEP", 800))}
            servers = [start_server([sys.executable, THREAD_SERVER], session, f"threads{threads}")]
            try:
                wait_service("SLEEP", servers)
                res = body()
            finally:
                stop(servers)
        finally:
            del os.environ["ORV_THREADS"]
        for svc, r in res.items():
            out[(svc, threads)] = r["calls_per_s"]
    return out


def print_threads(res):
    print("dispatch threads: 4 clients, one server with ORV_THREADS=1 and =4 (calls/s)")
    for svc, target in (("COMPUTE", 0.9), ("SLEEP", 3.0)):
        one, four = res[(svc, 1)], res[(svc, 4)]
        print(f"{svc:>10}{one:10.0f}{four:10.0f}   ratio {four / one:.2f} (target >= {target})")


def best_of(repeat, measure):
    """The best of `repeat` runs: the machine's other load only slows runs
    down, so the fastest is the closest to what the code costs."""
    return max((measure() for _ in range(repeat)), key=lambda r: r["calls_per_s"])


def with_zmq_server(session, name, body):
    """body(address) with a pyzmq echo server listening there; None without pyzmq."""
    try:
        import zmq  # noqa: F401
    except ImportError:
        return None
    address = "ipc://" + os.path.join(session, name)
    zsrv = multiprocessing.get_context("spawn").Process(target=zmq_server, args=(address,), daemon=True)
    zsrv.start()
    try:
        return body(address)
    finally:
        zsrv.kill()
        zsrv.join()


def with_server(argv, session, name, body):
    servers = [start_server(argv, session, name)]
    try:
        wait_service("ECHO", servers)
        return body()
    finally:
        stop(servers)


# ---- the small-call table ------------------------------------------------------------

def small_phase(session, opts):
    """Rows of the small-call table and the sizes on the socket. Every
    server runs throughout (the C++ one in a domain of its own, as both
    advertise ECHO), and the rows are measured in turn, round after round,
    the best of each kept: the machine's load then weighs on the floor and
    on our rows alike, instead of on whichever ran in a bad moment."""
    n, k = opts.calls, opts.clients
    py_domain = os.environ["ORV_RUNDIR"]
    native_domain = os.path.join(session, "run-native")
    os.mkdir(native_domain, 0o700)
    native = find_native(opts.build, "calls_native")
    floor = find_floor(opts.build, session)
    servers = [start_server([sys.executable, ECHO_SERVER], session, "echo")]
    try:
        wait_service("ECHO", servers)
        if native:
            with in_domain(native_domain):
                servers.append(start_server([native, "server"], session, "native"))
                wait_service("ECHO", servers[1:])
        sizes = wire_sizes(session)
        payload = sizes[0] if sizes else DEFAULT_PAYLOAD

        def in_py(measure, *args):
            return lambda: measure(*args)

        def in_native(measure, *args):
            def run():
                with in_domain(native_domain):
                    return measure(*args)
            return run
        plan = [("python client -> python server, 1 client", in_py(run_parallel, orvane_client, (n,), 1)),
                (f"python client -> python server, {k} clients", in_py(run_parallel, orvane_client, (n,), k))]
        if native:
            plan += [("C++ client -> C++ server, 1 client", in_native(run_native, [native, "client", n, 1])),
                     (f"C++ client -> C++ server, {k} clients", in_native(run_native, [native, "client", n, k])),
                     ("python client -> C++ server, 1 client", in_native(run_parallel, orvane_client, (n,), 1)),
                     # the Python server's own cost, without the Python client's
                     ("C++ client -> python server, 1 client", in_py(run_native, [native, "client", n, 1]))]
        if floor:
            plan += [("floor: socket ping-pong, 1 client", in_py(run_native, [floor, payload, n, 1])),
                     (f"floor: socket ping-pong, {k} clients", in_py(run_native, [floor, payload, n, k])),
                     # what a server's own work per request costs the floor (not a target)
                     (FLOOR_BUSY, in_py(run_native, [floor, payload, n, 1, FLOOR_BUSY_NS]))]

        def zmq_rounds(address):
            return run_rounds(opts.repeat, plan + [
                ("pyzmq REQ/REP, 1 client", lambda: summary(*_span(zmq_client(address, payload, n)))),
                (f"pyzmq REQ/REP, {k} clients", in_py(run_parallel, zmq_client, (address, payload, n), k))])
        rows = with_zmq_server(session, "zmq", zmq_rounds)
        if rows is None:
            rows = run_rounds(opts.repeat, plan) + [("pyzmq REQ/REP", "skipped: pyzmq is not installed")]
    finally:
        stop(servers)
    if not native:
        rows.insert(2, ("C++ client -> C++ server", "skipped: calls_native is not built"))
    if not floor:
        rows.append(("floor: socket ping-pong", "skipped: no C++ compiler and no built calls_floor"))
    return sizes, rows


def run_rounds(repeat, plan):
    """[(name, best result)]: every measure of `plan` once per round."""
    best = {}
    for _ in range(repeat):
        for name, measure in plan:
            r = measure()
            if name not in best or r["calls_per_s"] > best[name]["calls_per_s"]:
                best[name] = r
    return [(name, best[name]) for name, _ in plan]


class in_domain:
    """ORV_RUNDIR set to `rundir` for what starts meanwhile (servers,
    spawned clients)."""

    def __init__(self, rundir):
        self.rundir = rundir

    def __enter__(self):
        self.saved = os.environ["ORV_RUNDIR"]
        os.environ["ORV_RUNDIR"] = self.rundir

    def __exit__(self, *exc):
        os.environ["ORV_RUNDIR"] = self.saved


# ---- main ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=20000, help="calls per client")
    ap.add_argument("--clients", type=int, default=8, help="clients of the parallel run")
    ap.add_argument("--repeat", type=int, default=3, help="runs per figure, the best is shown")
    ap.add_argument("--no-large", action="store_true", help="skip the large-buffer calls")
    ap.add_argument("--large-only", action="store_true", help="only the large-buffer calls")
    ap.add_argument("--no-threads", action="store_true", help="skip the dispatch-thread calls")
    ap.add_argument("--no-nats", action="store_true", help="skip the calls over NATS")
    ap.add_argument("--threads-only", action="store_true", help="only the dispatch-thread calls")
    ap.add_argument("--build", default=str(ROOT / "build" / "dev"),
                    help="build directory holding the orvane module")
    opts = ap.parse_args()
    # the servers run in the session directory: a relative build path would not reach them
    opts.build = os.path.abspath(opts.build)

    session = setup_env(opts.build if os.path.isdir(opts.build) else None)
    # a 64 MiB message and its reply must fit the send queue and receive memory
    os.environ.setdefault("ORV_SENDQ_MAX", str(256 << 20))
    os.environ.setdefault("ORV_RECV_MEM_MAX", str(1 << 30))
    n, k = opts.calls, opts.clients
    if opts.large_only or opts.threads_only:
        large = large_measure(session, opts) if opts.large_only else None
        threads = threads_measure(session, opts.repeat) if opts.threads_only else None
        import orvane
        orvane.tpterm()
        shutil.rmtree(session, ignore_errors=True)
        if large:
            print_large(*large)
        if threads:
            print_threads(threads)
        return

    def best(measure, *args):
        return best_of(opts.repeat, lambda: measure(*args))

    sizes, rows = small_phase(session, opts)
    py1, py8 = rows[0][1], rows[1][1]
    got = dict(rows)
    floor1 = got.get("floor: socket ping-pong, 1 client")
    floor8 = got.get(f"floor: socket ping-pong, {k} clients")
    req_bytes, rep_bytes = sizes or (DEFAULT_PAYLOAD, DEFAULT_PAYLOAD)
    payload = req_bytes

    nats_rows = [] if opts.no_nats else calls_nats.nats_rows(session, opts.build, payload, n, k, best)
    rows += nats_rows

    large = None if opts.no_large else large_measure(session, opts)
    threads = None if opts.no_threads else threads_measure(session, opts.repeat)

    import orvane
    orvane.tpterm()  # leave the domain before its directory goes
    shutil.rmtree(session, ignore_errors=True)

    seen = (f"{req_bytes} bytes per request and {rep_bytes} per reply on the socket"
            if sizes else f"sizes on the socket not seen (no strace): {payload} bytes assumed")
    print(f"calls benchmark: small UBF buffer, {seen}; {opts.calls} calls per client")
    width = max(40, max(len(name) for name, _ in rows) + 1)
    print(f"{'':{width}}{'calls/s':>10}{'median us':>11}{'p99 us':>10}")
    for name, r in rows:
        if isinstance(r, str):
            print(f"{name:{width}}{r}")
        else:
            print(f"{name:{width}}{r['calls_per_s']:10.0f}{r['median_us']:11.1f}{r['p99_us']:10.1f}")
    if isinstance(floor1, dict):
        print(f"ratio python/floor: 1 client {py1['calls_per_s'] / floor1['calls_per_s']:.2f}, "
              f"{k} clients {py8['calls_per_s'] / floor8['calls_per_s']:.2f} (target >= 0.6)")
        cpp1, cpp8 = got.get("C++ client -> C++ server, 1 client"), got.get(f"C++ client -> C++ server, {k} clients")
        if isinstance(cpp1, dict):
            print(f"ratio C++/floor: 1 client {cpp1['calls_per_s'] / floor1['calls_per_s']:.2f}, "
                  f"{k} clients {cpp8['calls_per_s'] / floor8['calls_per_s']:.2f} (target >= 0.85)")
        busy = got.get(FLOOR_BUSY)
        if isinstance(busy, dict):
            print(f"the floor with its server busy {FLOOR_BUSY_NS // 1000} us per request: "
                  f"{busy['calls_per_s'] / floor1['calls_per_s']:.2f} of the plain floor, 1 client")
    got = dict(nats_rows)
    over1, natspy1 = got.get("python client -> python server over NATS, 1 client"), got.get(
        "nats-py request/reply, 1 client")
    if isinstance(over1, dict):
        print(f"over NATS, 1 client: unix sockets/NATS {py1['calls_per_s'] / over1['calls_per_s']:.2f} "
              f"(target <= 2.0)", end="")
        if isinstance(natspy1, dict):
            print(f"; NATS/nats-py {over1['calls_per_s'] / natspy1['calls_per_s']:.2f} (target >= 1.0)", end="")
        print()
        floor = got.get("floor: libnats (waiter takes), 1 client")
        if isinstance(floor, dict):
            print(f"over NATS, 1 client: NATS/libnats floor {over1['calls_per_s'] / floor['calls_per_s']:.2f}; "
                  f"unix sockets/libnats floor {py1['calls_per_s'] / floor['calls_per_s']:.2f} "
                  f"(the broker's share: no call through it beats the floor)")
    verdict = "met" if py1["calls_per_s"] >= TARGET_SINGLE else "NOT met"
    print(f"target >= {TARGET_SINGLE} calls/s for one python client: {verdict}")
    if large:
        print_large(*large)
    if threads:
        print_threads(threads)


def large_measure(session, opts):
    measured = with_zmq_server(session, "zmq-large", lambda address: large_phase(session, opts.repeat, address))
    return measured or large_phase(session, opts.repeat)


def _span(result):
    start, end, lat = result
    return lat, end - start


if __name__ == "__main__":
    main()
