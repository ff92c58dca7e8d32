#!/usr/bin/env python3
"""Event and notification benchmark: tppost of a small UBF event to 1 and to
10 subscribing Python servers (deliveries per second, waiting for every
delivery, and with TPNOREPLY), and notifications pushed by a service to its
caller, each beside a tpcall of the same buffer to a Python echo server in
the same run.

    python3 bench/events.py [--events N] [--posters K] [--repeat R] [--build DIR]

Rows:
  tpcall ECHO              calls/s of one client (the baseline)
  tppost, 1 subscriber     deliveries/s, one poster, each post waits for its delivery
  tppost, 10 subscribers   deliveries/s, one poster, then K posters at once
  tppost TPNOREPLY, 10     deliveries/s until the last subscriber counted the last one
  tpnotify round trip      tpcall of a service that notifies its caller once
                           (with TPACK: after the caller took it) per call
Each figure is the best of R runs (default 3) and is printed with its ratio to
the baseline. Not a test: the figures depend on the machine and its load.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from calls import (REQUEST, ROOT, run_parallel, setup_env, start_server,  # noqa: E402
                   stop, summary, timed_loop, wait_service)

SERVERS = ROOT / "tests" / "servers"
EVENT = "BENCH.TICK"


def best(repeat, measure):
    # other load only slows runs down: the fastest is closest to the code's cost
    return max(measure() for _ in range(repeat))


def echo_rate(n):
    import orvane
    for _ in range(min(2000, n)):
        orvane.tpcall("ECHO", REQUEST)
    t = time.monotonic()
    for _ in range(n):
        orvane.tpcall("ECHO", REQUEST)
    return n / (time.monotonic() - t)


def timed_posts(n, subscribers, barrier=None):
    """One poster that waits for each post; every delivery must be taken."""
    import orvane
    for _ in range(min(500, n)):
        orvane.tppost(EVENT, REQUEST)
    if barrier is not None:
        barrier.wait()
    took = []
    result = timed_loop(lambda: took.append(orvane.tppost(EVENT, REQUEST)), n)
    if sum(took) != n * subscribers:
        sys.exit(f"bench: {sum(took)} deliveries of {n * subscribers} expected")
    return result


def post_rate(n, subscribers):
    start, end, lat = timed_posts(n, subscribers)
    return summary(lat, end - start)["calls_per_s"] * subscribers


def parallel_post_rate(n, subscribers, posters):
    return run_parallel(timed_posts, (n, subscribers), posters)["calls_per_s"] * subscribers


def delivered(servers):
    import orvane
    total = 0
    for s in servers:
        total += orvane.tpcall("COUNT%d" % s.pid, {"data": {"T_STRING_FLD": "SINK1"}}).data["data"]["T_LONG_FLD"][0]
    return total


def noreply_rate(n, servers):
    """Deliveries per second of TPNOREPLY posts, counted at the subscribers."""
    import orvane
    base = delivered(servers)
    want = base + n * len(servers)
    t = time.monotonic()
    for _ in range(n):
        orvane.tppost(EVENT, REQUEST, orvane.TPNOREPLY)
    while delivered(servers) < want:
        time.sleep(0.001)
    return n * len(servers) / (time.monotonic() - t)


def notify_rate(n, flags):
    import orvane
    got = []
    orvane.tpsetunsol(got.append)
    req = {"data": dict(REQUEST["data"], T_LONG_FLD=flags)}
    for _ in range(min(1000, n)):
        orvane.tpcall("NOTIFY", req)
    del got[:]
    t = time.monotonic()
    for _ in range(n):
        orvane.tpcall("NOTIFY", req)
    rate = n / (time.monotonic() - t)
    if len(got) != n:
        sys.exit(f"bench: {len(got)} notifications of {n} arrived during the calls")
    return rate


def start_subscribers(session, count):
    subs = json.dumps([[EVENT, None, "SINK1", 1]])
    os.environ["SUBS"] = subs
    procs = [start_server([sys.executable, SERVERS / "event_server.py"], session, "sub%d" % i)
             for i in range(count)]
    del os.environ["SUBS"]
    wait_service("SINK1", procs)
    return procs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--events", type=int, default=5000, help="posts (calls) per figure")
    ap.add_argument("--posters", type=int, default=4, help="posters of the parallel run")
    ap.add_argument("--repeat", type=int, default=3, help="runs per figure, the best is shown")
    ap.add_argument("--build", default=str(ROOT / "build" / "dev"),
                    help="build directory holding the orvane module")
    opts = ap.parse_args()
    session = setup_env(opts.build if os.path.isdir(opts.build) else None)
    n, rows = opts.events, []
    servers = [start_server([sys.executable, SERVERS / "echo_server.py"], session, "echo"),
               start_server([sys.executable, SERVERS / "notify_server.py"], session, "notify")]
    try:
        wait_service("ECHO", servers[:1])
        wait_service("NOTIFY", servers[1:])
        import orvane
        base = best(opts.repeat, lambda: echo_rate(n))
        rows.append(("tpcall ECHO (baseline)", base, "calls/s"))
        rows.append(("tpnotify round trip", best(opts.repeat, lambda: notify_rate(n, 0)), "calls/s"))
        rows.append(("tpnotify TPACK round trip",
                     best(opts.repeat, lambda: notify_rate(n, orvane.TPACK)), "calls/s"))
        one = start_subscribers(session, 1)
        servers += one
        rows.append(("tppost, 1 subscriber", best(opts.repeat, lambda: post_rate(n, 1)), "deliveries/s"))
        ten = one + start_subscribers(session, 9)
        servers += ten[1:]
        rows.append(("tppost, 10 subscribers", best(opts.repeat, lambda: post_rate(n // 5, 10)),
                     "deliveries/s"))
        rows.append((f"tppost, 10 subscribers, {opts.posters} posters",
                     best(opts.repeat, lambda: parallel_post_rate(n // 5, 10, opts.posters)), "deliveries/s"))
        rows.append(("tppost TPNOREPLY, 10 subscribers",
                     best(opts.repeat, lambda: noreply_rate(n // 5, ten)), "deliveries/s"))
    finally:
        stop(servers)
    print(f"{'row':44} {'rate':>12}  {'unit':14} {'vs tpcall':>9}")
    for name, rate, unit in rows:
        print(f"{name:44} {rate:12.0f}  {unit:14} {rate / base:9.2f}")


if __name__ == "__main__":
    main()
