#!/usr/bin/env python3
"""Transaction benchmark: the cost of a global transaction around queue work,
side by side with the same work without one, in one run:

  one phase   tpbegin, one tpenqueue in the client, tpcommit
              against the tpenqueue alone
  two phases  tpbegin, a tpenqueue in the client and a service call whose
              service enqueues in another space, tpcommit
              against the same enqueue and call without a transaction

    python3 bench/transactions.py [--count N] [--repeat R] [--build DIR]

Prints operations per second (best of R runs, default 3) and the ratio of
each transactional row to its baseline. Every step of the store is a
durable SQLite commit and a two-phase commit adds a prepare per branch and
the fsynced decision record, so the ratios are set by the disk's fsync
time. Not a test: the figures depend on the machine and its load.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
MESSAGE = {"data": "hello, world"}


def setup_env(build, session):
    os.environ.update({
        "ORV_RUNDIR": os.path.join(session, "run"),
        "ORV_QDIR": os.path.join(session, "qspace"),
        "ORV_TLOGDIR": os.path.join(session, "tlog"),
        "ORV_ULOG": session,
        "ORV_TOUT": "60",
    })
    for name in ("ORV_CONFIG", "ORV_TX_CRASH"):
        os.environ.pop(name, None)
    os.makedirs(os.environ["ORV_RUNDIR"], mode=0o700)
    if build:
        path = [str(build)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        os.environ["PYTHONPATH"] = os.pathsep.join(path)
        sys.path.insert(0, str(build))


def start_server():
    import orvane
    srv = subprocess.Popen([sys.executable, str(ROOT / "tests" / "servers" / "tx_server.py")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while True:
        try:
            orvane.tpcall("TXPUT", {"data": "WARM Q x"}, orvane.TPNOTRAN)
            return srv
        except orvane.AtmiException as e:
            if e.code != orvane.TPENOENT or time.monotonic() > deadline or srv.poll() is not None:
                srv.kill()
                sys.exit(f"bench/transactions: the service did not come up: {e}")
            time.sleep(0.1)


def rate(fn, count):
    fn()  # opens the spaces outside the timing
    t0 = time.perf_counter()
    for _ in range(count):
        fn()
    return count / (time.perf_counter() - t0)


def rows(n):
    import orvane
    from orvane import TPQCTL
    client, server = f"C{n}", f"S{n}"
    request = {"data": f"{server} Q x"}

    def enqueue():
        orvane.tpenqueue(client, "Q", TPQCTL(), MESSAGE)

    def one_phase():
        orvane.tpbegin(60)
        enqueue()
        orvane.tpcommit()

    def both_sides(flags=orvane.TPNOTRAN):
        enqueue()
        orvane.tpcall("TXPUT", request, flags)

    def two_phase():
        orvane.tpbegin(60)
        both_sides(0)
        orvane.tpcommit()

    return [("enqueue, no transaction", enqueue, None), ("enqueue, one-phase commit", one_phase, 0),
            ("enqueue + call, no transaction", both_sides, None), ("enqueue + call, two-phase commit", two_phase, 2)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=300, help="operations per row")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--build", type=pathlib.Path, default=None,
                    help="build tree with the module (default: the installed module)")
    a = ap.parse_args()
    session = tempfile.mkdtemp(prefix="orvx", dir="/tmp")
    srv = None
    try:
        setup_env(a.build, session)
        srv = start_server()
        best = {}
        for n in range(a.repeat):
            for name, fn, _ in rows(n):
                best[name] = max(best.get(name, 0.0), rate(fn, a.count))
        print(f"{a.count} operations per row, best of {a.repeat}")
        print(f"{'row':<36}{'ops/s':>10}{'ratio':>8}")
        base = None
        for name, _, kind in rows(0):
            if kind is None:
                base = best[name]
                print(f"{name:<36}{best[name]:>10.0f}{1.0:>8.2f}")
            else:
                print(f"{name:<36}{best[name]:>10.0f}{best[name] / base:>8.2f}")
    finally:
        if srv:
            srv.terminate()
            srv.wait(30)
        shutil.rmtree(session, ignore_errors=True)


if __name__ == "__main__":
    main()
