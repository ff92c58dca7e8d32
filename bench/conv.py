#!/usr/bin/env python3
"""Conversation benchmark: one conversation turn (tpsend handing control
over, then tprecv of the answer) between a Python client and a Python
conversational service, against a tpcall round trip of the same buffer to
the same server process, measured side by side in one run.

    python3 bench/conv.py [--turns N] [--repeat R] [--build DIR]

Prints turns (calls) per second, median and 99th-percentile latency, each
the best of R alternating runs (default 5), and the ratio of a turn's median
to a call's. Not a test: the figures depend on the machine and its load.
"""
import argparse
import os
import pathlib
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import calls as common  # noqa: E402  (the call benchmark's helpers)

CONV_SERVER = common.ROOT / "tests" / "servers" / "conv_server.py"


def measure_calls(n):
    import orvane
    req = common.REQUEST
    for _ in range(min(2000, n)):
        orvane.tpcall("ECHO", req)
    return common.timed_loop(lambda: orvane.tpcall("ECHO", req), n)


def measure_turns(n):
    """Turns in one conversation with PING, which sends each message back
    with control handed over."""
    import orvane
    req = common.REQUEST
    cd = orvane.tpconnect("PING", {"data": {"T_STRING_FLD": "start"}}, orvane.TPSENDONLY)

    def turn():
        orvane.tpsend(cd, req, orvane.TPRECVONLY)
        r = orvane.tprecv(cd)
        if r.revent != orvane.TPEV_SENDONLY:
            sys.exit(f"bench: conversation ended with event {r.revent}")
    for _ in range(min(2000, n)):
        turn()
    result = common.timed_loop(turn, n)
    orvane.tpsend(cd, {"data": {"T_STRING_FLD": "bye"}}, orvane.TPRECVONLY)
    orvane.tprecv(cd)
    return result


def best(runs):
    return min(runs, key=lambda s: s["median_us"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--turns", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--build", help="a build tree holding the orvane module")
    a = ap.parse_args()
    session = common.setup_env(a.build)
    env_python = sys.executable
    server = common.start_server([env_python, CONV_SERVER], session, "conv_server")
    try:
        common.wait_service("PING", [server])
        runs = {"call": [], "turn": []}
        for _ in range(a.repeat):
            for name, fn in (("call", measure_calls), ("turn", measure_turns)):
                start, end, lat = fn(a.turns)
                runs[name].append(common.summary(lat, end - start))
        call, turn = best(runs["call"]), best(runs["turn"])
        print(f"{'':28} {'per s':>10} {'median us':>10} {'p99 us':>10}")
        print(f"{'tpcall round trip (base)':28} {call['calls_per_s']:10.0f} "
              f"{call['median_us']:10.1f} {call['p99_us']:10.1f}")
        print(f"{'tpsend+tprecv turn':28} {turn['calls_per_s']:10.0f} "
              f"{turn['median_us']:10.1f} {turn['p99_us']:10.1f}")
        print(f"turn / call median: {turn['median_us'] / call['median_us']:.2f} "
              f"(target: at most 1.00)")
    finally:
        common.stop([server])
        import orvane
        orvane.tpterm()
        shutil.rmtree(session, ignore_errors=True)


if __name__ == "__main__":
    main()
