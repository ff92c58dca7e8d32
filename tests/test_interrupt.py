"""Ctrl-C in a blocking call: SIGINT raises KeyboardInterrupt at once, the
call is given up (its late reply is dropped) and the context goes on."""

import os
import signal
import subprocess
import sys
import textwrap
import time

from conftest import CHILD_PYTHONPATH, SESSION_DIR

CLIENT = textwrap.dedent("""
    import sys, time
    import orvane

    def interrupted(what, call):
        print("waiting", what, flush=True)
        try:
            call()
        except KeyboardInterrupt:
            print("interrupted", what, time.monotonic(), flush=True)
            return
        print("not interrupted", what, flush=True)

    slow = lambda tag, delay: {"data": {"T_DOUBLE_FLD": delay, "T_STRING_FLD": tag}}
    interrupted("tpcall", lambda: orvane.tpcall("SLOW", slow("first", 1.5)))
    cd = orvane.tpacall("SLOW", slow("second", 1.5))
    interrupted("tpgetrply", lambda: orvane.tpgetrply(cd))
    try:
        orvane.tpgetrply(0, orvane.TPGETANY | orvane.TPNOBLOCK)
        print("outstanding: yes")
    except orvane.AtmiException as e:
        print("outstanding:", "none" if e.code == orvane.TPEBADDESC else e.code)
    # a queue that exists and is empty
    orvane.tpenqueue("QSPINT", "EMPTY", orvane.TPQCTL(), {"data": "x"})
    orvane.tpdequeue("QSPINT", "EMPTY", orvane.TPQCTL())
    interrupted("tpdequeue", lambda: orvane.tpdequeue("QSPINT", "EMPTY", orvane.TPQCTL(flags=orvane.TPQWAIT)))
    time.sleep(3.5)  # the given-up replies have come back meanwhile
    reply = orvane.tpcall("SLOW", slow("third", 0))
    print("after:", reply.data["data"]["T_STRING_FLD"][0], flush=True)
""")


def test_ctrl_c_ends_blocking_calls(start_server, tmp_path):
    start_server("slow_server.py", services=["SLOW"])
    env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH, ORV_QDIR=str(tmp_path), ORV_TOUT="20")
    p = subprocess.Popen([sys.executable, "-c", CLIENT], env=env, cwd=str(SESSION_DIR),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lags = []
    try:
        for what in ("tpcall", "tpgetrply", "tpdequeue"):
            line = p.stdout.readline().split()
            if what == "tpdequeue":
                # both calls were given up: nothing is outstanding
                assert line == ["outstanding:", "none"]
                line = p.stdout.readline().split()
            assert line == ["waiting", what]
            time.sleep(0.3)  # inside the wait by now
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            line = p.stdout.readline().split()
            assert line[:2] == ["interrupted", what], line
            lags.append(float(line[2]) - sent)
        rest = p.stdout.read().splitlines()
    finally:
        p.kill() if p.poll() is None else None
        err = p.stderr.read()
    assert p.wait() == 0, err
    assert rest == ["after: third"], (rest, err)
    # far below the 1.5 s the service takes: the call did not wait for its reply
    assert max(lags) < 1.0, lags
    print("interrupt lags (s):", ["%.3f" % l for l in lags])
