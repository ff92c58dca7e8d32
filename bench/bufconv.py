#!/usr/bin/env python3
"""Benchmark of the UBF conversion: dict -> UBF buffer -> dict.

Run from the repository root after building (or with orvane installed):

    PYTHONPATH=build/dev python3 bench/bufconv.py [--quick] [--rss N]

Cases: (a) a flat record of 20 fields of mixed types, (b) one field with 1000
occurrences, (c) three levels of embedded UBF. For each it prints the time
of one round trip and its ratio to json.dumps + json.loads and to pickle
dumps + loads of the same dictionary, measured side by side in this run
(JSON has no bytes: its copy of the record carries the carray values as
text of the same length). Case (d) evaluates a five-term boolean expression
over (a) in evaluations per second: from Python against the same test in
Python, and compiled once natively (bench/expr_eval) against the test by
hand. Case (e) builds dictionaries of 100 and of 10,000 distinct fields of
mixed types in shuffled order and prints the per-field cost of each round
trip and their ratio (linear conversion keeps it near 1). Then it runs N
round trips of (a) (a million by default) and prints
the resident memory before and after.

The round trip is the module's conversion dispatch both ways (buffer
dictionary -> UBF buffer -> buffer dictionary), from the benchmark-only
extension _bufconv_bench that bench/CMakeLists.txt builds from the module's
own sources next to the module. For comparison it also times the public
tpimport(tpexport(buf)), which adds the middleware's JSON export form.
"""
import argparse
import json
import os
import pickle
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(os.path.dirname(HERE), "tests", "data")
os.environ.setdefault("ORV_FLDTBLDIR", DATA)
os.environ.setdefault("ORV_FIELDTBLS", "test.fd")
os.environ.setdefault("ORV_VIEWDIR", DATA)
os.environ.setdefault("ORV_VIEWFILES", "test.v")

import orvane  # noqa: E402


def flat_record():
    d = {}
    for sfx in ("", "_2", "_3"):
        d["T_SHORT%s_FLD" % sfx] = 123
        d["T_LONG%s_FLD" % sfx] = 1234567890
        d["T_CHAR%s_FLD" % sfx] = "A"
        d["T_FLOAT%s_FLD" % sfx] = 1.5
        d["T_DOUBLE%s_FLD" % sfx] = 3.14159265358979
        d["T_STRING%s_FLD" % sfx] = "Hello world %s" % sfx
        d["T_CARRAY%s_FLD" % sfx] = b"\x00\x01binary\xff"
    del d["T_CARRAY_3_FLD"]
    assert len(d) == 20
    return d


def cases():
    return [
        ("(a) flat, 20 mixed fields", flat_record()),
        ("(b) one field, 1000 occurrences", {"T_LONG_FLD": list(range(1000))}),
        ("(c) three levels of embedded UBF", {
            "T_STRING_FLD": "level 0", "T_LONG_FLD": [1, 2],
            "T_UBF_FLD": {
                "T_STRING_FLD": "level 1", "T_DOUBLE_FLD": 1.25,
                "T_UBF_FLD": {
                    "T_LONG_FLD": 2, "T_SHORT_FLD": [1, 2, 3],
                    "T_UBF_FLD": {"T_STRING_FLD": "level 3", "T_CARRAY_FLD": b"xyz"},
                },
            },
        }),
    ]


def jsonable(v):
    if isinstance(v, bytes):
        return v.decode("latin-1")
    if isinstance(v, dict):
        return {k: jsonable(x) for k, x in v.items()}
    if isinstance(v, list):
        return [jsonable(x) for x in v]
    return v


def export_roundtrip(d):
    return orvane.tpimport(orvane.tpexport({"data": d}))["data"]


def roundtrip_fn():
    try:
        import _bufconv_bench
    except ImportError:
        print("(_bufconv_bench not built: measuring the export form only)")
        return "tpimport(tpexport(buf))", export_roundtrip
    rt = _bufconv_bench.roundtrip
    return "dict -> UBF -> dict (orv_from_py, orv_to_py)", lambda d: rt({"data": d})["data"]


def best_time(fn, arg, n, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(n):
            fn(arg)
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


EXPR = ("T_SHORT_FLD == 123 && T_LONG_2_FLD > 1000 && T_STRING_3_FLD %% 'Hello.*' && "
        "T_DOUBLE_FLD < 4.0 && T_CHAR_2_FLD == 'A'")


def expr_case(quick):
    """(d) the five-term expression over the flat record: from Python, where
    every call compiles, converts and evaluates, against the same test in
    Python on the dictionary; then compiled once, natively (bench/expr_eval)."""
    import re
    import subprocess
    buf = {"data": flat_record()}
    rx = re.compile("Hello.*")

    def in_python(b):
        d = b["data"]
        return (d["T_SHORT_FLD"] == 123 and d["T_LONG_2_FLD"] > 1000 and rx.fullmatch(d["T_STRING_3_FLD"])
                is not None and d["T_DOUBLE_FLD"] < 4.0 and d["T_CHAR_2_FLD"] == "A")
    assert orvane.Bboolev(buf, EXPR) and in_python(buf)
    n = 2000 if quick else 20000
    t_ev = best_time(lambda b: orvane.Bboolev(b, EXPR), buf, n)
    t_py = best_time(in_python, buf, n)
    print("%-34s %10.2f %10s %10s   evals/s %.0f, Python test %.0f (ratio %.1f)" % (
        "(d) Bboolev, five terms", t_ev * 1e6, "", "", 1 / t_ev, 1 / t_py, t_ev / t_py))
    native = os.environ.get("ORV_BENCH_EXPR", os.path.join(os.path.dirname(HERE), "build", "dev", "bench",
                                                           "expr_eval"))
    if os.access(native, os.X_OK):
        out = subprocess.run([native, "0.3" if quick else "2"], capture_output=True, text=True, env=os.environ)
        print(out.stdout.rstrip() or out.stderr.rstrip())
    else:
        print("(compiled once: build bench/expr_eval, or point ORV_BENCH_EXPR at it)")


def many_fields(n, seed=7):
    """n distinct fields given by id, types mixed, keys in shuffled order."""
    import random
    kinds = [(orvane.BFLD_SHORT, lambda i: i % 30000), (orvane.BFLD_LONG, lambda i: i * 7),
             (orvane.BFLD_CHAR, lambda i: "x"), (orvane.BFLD_DOUBLE, lambda i: i / 4),
             (orvane.BFLD_STRING, lambda i: "s%d" % i), (orvane.BFLD_CARRAY, lambda i: b"c%d" % i)]
    items = []
    for i in range(n):
        ftype, val = kinds[i % len(kinds)]
        items.append((orvane.Bmkfldid(ftype, 1000 + i), val(i)))
    random.Random(seed).shuffle(items)
    return dict(items)


def field_count_case(rt, quick):
    """(e) per-field cost of a round trip at 100 and at 10,000 fields."""
    per_field = {}
    for n in (100, 10000):
        d = many_fields(n)
        back = rt(d)
        assert len(back) == n, "round trip lost fields"
        reps = max(3, (200000 if not quick else 20000) // n)
        per_field[n] = best_time(rt, d, reps, repeat=3) / n
    print("%-34s %10.3f %10.3f %10s   us per field at 100 / 10,000 fields, ratio %.2f (target <= 2)" % (
        "(e) 100 vs 10,000 mixed fields", per_field[100] * 1e6, per_field[10000] * 1e6, "",
        per_field[10000] / per_field[100]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer iterations")
    ap.add_argument("--rss", type=int, default=1000000, help="round trips of (a) for the memory check")
    args = ap.parse_args()

    name, rt = roundtrip_fn()
    print("round trip measured: %s" % name)
    print("%-34s %10s %10s %10s %9s %9s %12s" % (
        "case", "ubf us", "json us", "pickle us", "/json", "/pickle", "export /json"))
    for label, d in cases():
        back = rt(d)
        assert set(back) == set(d), "round trip lost fields"
        assert back == export_roundtrip(d)
        jd = jsonable(d)
        n = max(200, int(20000 / (1 + len(json.dumps(jd)) / 200))) // (10 if args.quick else 1)
        t_ubf = best_time(rt, d, n)
        t_json = best_time(lambda x: json.loads(json.dumps(x)), jd, n)
        t_pkl = best_time(lambda x: pickle.loads(pickle.dumps(x, pickle.HIGHEST_PROTOCOL)), d, n)
        t_exp = best_time(export_roundtrip, d, max(20, n // 10))
        print("%-34s %10.2f %10.2f %10.2f %9.2f %9.2f %12.2f" % (
            label, t_ubf * 1e6, t_json * 1e6, t_pkl * 1e6, t_ubf / t_json, t_ubf / t_pkl, t_exp / t_json))
    expr_case(args.quick)
    field_count_case(rt, args.quick)
    sys.stdout.flush()

    d = cases()[0][1]
    warm = min(100000, args.rss // 10)
    for _ in range(warm):
        rt(d)
    before = rss_kb()
    t0 = time.perf_counter()
    for _ in range(args.rss):
        rt(d)
    secs = time.perf_counter() - t0
    after = rss_kb()
    print("memory: %d round trips of (a) in %.1f s: RSS %d kB after warm-up, %d kB after (%+d kB)" % (
        args.rss, secs, before, after, after - before))


if __name__ == "__main__":
    main()
