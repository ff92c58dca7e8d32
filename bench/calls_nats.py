"""The NATS rows of bench/calls.py: the same Python echo server and clients
with the domain on NATS (server on node 2, clients on node 1, one local
nats-server with JetStream), beside the floor of that path (the same echo
in C++ on libnats alone, bench/calls_nats_floor.cpp, with the waiting thread
taking its messages itself and with a callback handing them over) and the
same echo written directly on nats-py request/reply when nats-py is
installed (pip install nats-py). Skipped when nats-server is not installed
(scripts/setup.sh installs it)."""
import asyncio
import multiprocessing
import os
import shutil
import socket
import subprocess
import sys
import time

import calls


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nats(session):
    exe = shutil.which("nats-server")
    if not exe:
        return None, None
    port = _free_port()
    store = os.path.join(session, "nats")
    os.mkdir(store)
    log = open(os.path.join(session, "nats.out"), "wb")
    proc = subprocess.Popen([exe, "-js", "-a", "127.0.0.1", "-p", str(port), "-sd", store],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return proc, f"nats://127.0.0.1:{port}"
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("bench: nats-server did not start")
            time.sleep(0.02)


def _wait_echo(timeout):
    import orvane
    deadline = time.monotonic() + timeout
    while True:
        try:
            return orvane.tpcall("ECHO", calls.REQUEST) is not None
        except orvane.AtmiException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def _in_child(func, *args):
    """func(*args) in a spawned process (which joins the domain anew)."""
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(1) as pool:
        return pool.apply(func, args)


# ---- the same echo on nats-py -------------------------------------------------

def natspy_server(url, ready):
    import nats

    async def main():
        nc = await nats.connect(url)

        async def echo(msg):
            await msg.respond(msg.data)
        await nc.subscribe("bench.echo", cb=echo)
        await nc.flush()
        ready.set()
        await asyncio.Event().wait()
    asyncio.run(main())


def natspy_client(url, payload, n, barrier=None):
    import nats

    async def main():
        nc = await nats.connect(url)
        msg = b"x" * payload
        for _ in range(min(2000, n)):
            await nc.request("bench.echo", msg, timeout=10)
        if barrier is not None:
            barrier.wait()
        clock = time.perf_counter_ns
        lat = [0] * n
        start = time.monotonic()
        for i in range(n):
            a = clock()
            await nc.request("bench.echo", msg, timeout=10)
            lat[i] = clock() - a
        end = time.monotonic()
        await nc.close()
        return start, end, lat
    return asyncio.run(main())


def natspy_rows(url, payload, n, k, best):
    try:
        import nats  # noqa: F401
    except ImportError:
        return [("nats-py request/reply", "skipped: nats-py is not installed")]
    ctx = multiprocessing.get_context("spawn")
    ready = ctx.Event()
    srv = ctx.Process(target=natspy_server, args=(url, ready), daemon=True)
    srv.start()
    try:
        ready.wait(30)
        return [("nats-py request/reply, 1 client",
                 best(lambda: calls.summary(*calls._span(natspy_client(url, payload, n))))),
                (f"nats-py request/reply, {k} clients",
                 best(lambda: calls.run_parallel(natspy_client, (url, payload, n), k)))]
    finally:
        srv.kill()
        srv.join()


# ---- the same echo on libnats alone ----------------------------------------------

def floor_rows(exe, url, payload, n, k, best):
    if not exe:
        return [("floor: libnats request/reply", "skipped: no C++ compiler or no libnats-dev")]
    rows = []
    for mode, how in (("sync", "waiter takes"), ("async", "callback hands over")):
        rows.append((f"floor: libnats ({how}), 1 client", best(calls.run_native, [exe, url, mode, payload, n, 1])))
        rows.append((f"floor: libnats ({how}), {k} clients",
                     best(calls.run_native, [exe, url, mode, payload, n, k])))
    return rows


# ---- the middleware over NATS ------------------------------------------------------

def nats_rows(session, build, payload, n, k, best):
    """Rows for the middleware over NATS, its libnats floor and nats-py."""
    proc, url = start_nats(session)
    if not proc:
        return [("over NATS", "skipped: nats-server is not installed")]
    saved = {v: os.environ.get(v) for v in ("ORV_NATS_URL", "ORV_DOMAIN", "ORV_NODEID", "ORV_RUNDIR")}
    try:
        hosts = {}
        for node in (1, 2):
            hosts[node] = os.path.join(session, f"host{node}")
            os.mkdir(hosts[node], 0o700)
        os.environ.update({"ORV_NATS_URL": url, "ORV_DOMAIN": "bench", "ORV_NODEID": "2",
                           "ORV_RUNDIR": hosts[2]})
        servers = [calls.start_server([sys.executable, calls.ECHO_SERVER], session, "echo-nats")]
        try:
            os.environ.update({"ORV_NODEID": "1", "ORV_RUNDIR": hosts[1]})
            _in_child(_wait_echo, 30.0)
            rows = [("python client -> python server over NATS, 1 client",
                     best(lambda: calls.run_parallel(calls.orvane_client, (n,), 1))),
                    (f"python client -> python server over NATS, {k} clients",
                     best(lambda: calls.run_parallel(calls.orvane_client, (n,), k)))]
        finally:
            calls.stop(servers)
    finally:
        for v, val in saved.items():
            if val is None:
                os.environ.pop(v, None)
            else:
                os.environ[v] = val
    try:
        rows += floor_rows(calls.find_floor(build, session, "calls_nats_floor", ["-lnats"]), url, payload, n, k, best)
        rows += natspy_rows(url, payload, n, k, best)
    finally:
        proc.terminate()
        proc.wait(10)
    return rows
