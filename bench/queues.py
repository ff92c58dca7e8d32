#!/usr/bin/env python3
"""Queue benchmark: enqueue + dequeue of a small UBF message through the
module, side by side with the floor (bench/queues_floor: raw SQLite
inserting and deleting a row of the same size, one transaction each, WAL,
synchronous=FULL like the queue store), in one process and in K processes
(default 8) at once. The floor with synchronous=NORMAL is shown apart: it is
what the durability of FULL costs, the store itself always runs FULL.

    python3 bench/queues.py [--pairs N] [--procs K] [--repeat R] [--build DIR]

Prints pairs per second for each row (best of R runs, default 3) and the
ratio of the module to the FULL floor. Not a test: the figures depend on the
machine, its disk and its load.
"""
import argparse
import multiprocessing
import os
import pathlib
import queue
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
MESSAGE = {"data": {"T_STRING_FLD": "hello, world", "T_LONG_FLD": 123456789,
                    "T_DOUBLE_FLD": 3.25, "T_SHORT_FLD": 7}}


def setup_env(build, session):
    os.environ.update({
        "ORV_RUNDIR": os.path.join(session, "run"),
        "ORV_QDIR": os.path.join(session, "qspace"),
        "ORV_ULOG": session,
        "ORV_FLDTBLDIR": str(ROOT / "tests" / "data"),
        "ORV_FIELDTBLS": "test.fd",
        "ORV_TOUT": "60",
    })
    os.environ.pop("ORV_CONFIG", None)
    if build:
        path = [str(build)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        os.environ["PYTHONPATH"] = os.pathsep.join(path)
        sys.path.insert(0, str(build))


def module_worker(space, queue, pairs, start, out):
    import orvane
    ctl = orvane.TPQCTL()
    orvane.tpenqueue(space, queue, ctl, MESSAGE)   # opens the space outside the timing
    orvane.tpdequeue(space, queue, ctl)
    start.wait()
    t0 = time.perf_counter()
    for _ in range(pairs):
        orvane.tpenqueue(space, queue, orvane.TPQCTL(), MESSAGE)
        orvane.tpdequeue(space, queue, orvane.TPQCTL())
    out.put(time.perf_counter() - t0)


def run_module(space, pairs, procs):
    ctx = multiprocessing.get_context("spawn")
    start, out = ctx.Event(), ctx.Queue()
    ps = [ctx.Process(target=module_worker, args=(space, f"Q{i}", pairs // procs, start, out))
          for i in range(procs)]
    for p in ps:
        p.start()
    time.sleep(0.5 + 0.1 * procs)  # every worker has opened the space
    start.set()
    took = []
    while len(took) < len(ps):
        try:
            took.append(out.get(timeout=1))
        except queue.Empty:
            failed = [p.exitcode for p in ps if p.exitcode not in (None, 0)]
            if failed:
                sys.exit(f"bench/queues: a worker failed (exit codes {failed})")
    for p in ps:
        p.join()
    return (pairs // procs) * procs / max(took)


def run_floor(floor, session, pairs, sync, size, procs, n):
    path = os.path.join(session, f"floor{n}.db")
    r = subprocess.run([floor, path, str(pairs), sync, str(size), str(procs)], capture_output=True, text=True,
                       check=True)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    return (pairs // procs) * procs / float(r.stdout)


def message_size(space):
    """Bytes the store keeps for MESSAGE: the floor writes rows of that size."""
    import orvane
    orvane.tpenqueue(space, "SIZE", orvane.TPQCTL(), MESSAGE)
    db = sqlite3.connect(os.path.join(os.environ["ORV_QDIR"], space + ".qs"))
    (size,) = db.execute("SELECT length(body) FROM msg WHERE queue = 'SIZE'").fetchone()
    db.close()
    orvane.tpdequeue(space, "SIZE", orvane.TPQCTL())
    return size


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pairs", type=int, default=2000, help="enqueue+dequeue pairs per row")
    ap.add_argument("--procs", type=int, default=8, help="processes of the concurrent rows")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--build", type=pathlib.Path, default=None,
                    help="build tree with the module and bench/queues_floor (default: the installed module "
                         "and build/dev)")
    a = ap.parse_args()
    build = a.build or ROOT / "build" / "dev"
    floor = build / "bench" / "queues_floor"
    if not floor.exists():
        sys.exit(f"bench/queues: {floor} is not built (cmake -S . -B {build} && ninja -C {build})")
    session = tempfile.mkdtemp(prefix="orvq", dir="/tmp")
    try:
        setup_env(a.build, session)
        size = message_size("BENCH")
        print(f"message: small UBF, {size} bytes stored; {a.pairs} pairs per row, best of {a.repeat}")
        print(f"{'row':<34}{'pairs/s':>10}{'ratio':>8}")
        n = 0
        for procs in (1, a.procs):
            best = {"module": 0.0, "FULL": 0.0, "NORMAL": 0.0}
            for _ in range(a.repeat):
                n += 1
                best["module"] = max(best["module"], run_module(f"B{n}", a.pairs, procs))
                best["FULL"] = max(best["FULL"], run_floor(floor, session, a.pairs, "FULL", size, procs, n))
                best["NORMAL"] = max(best["NORMAL"], run_floor(floor, session, a.pairs, "NORMAL", size, procs, n))
            label = "1 process" if procs == 1 else f"{procs} processes"
            print(f"{'module, ' + label:<34}{best['module']:>10.0f}{best['module'] / best['FULL']:>8.2f}")
            print(f"{'raw SQLite FULL, ' + label:<34}{best['FULL']:>10.0f}{1.0:>8.2f}")
            print(f"{'raw SQLite NORMAL, ' + label:<34}{best['NORMAL']:>10.0f}{'':>8}")
    finally:
        shutil.rmtree(session, ignore_errors=True)


if __name__ == "__main__":
    main()
