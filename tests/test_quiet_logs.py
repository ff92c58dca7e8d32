"""Success stays quiet: refusals that a call reports to its caller, and
normal events such as a client that leaves before its reply, are logged
below error level, with their reason and source position."""

import os
import re
import subprocess
import sys
import textwrap

from conftest import CHILD_PYTHONPATH, SESSION_DIR

LINE = re.compile(r"^\S+ \S+ \d+:\d+ ([OUT])(\d) (\S+) (\S+):(\d+) ")
DEFAULT_LEVELS = "orv=2 ubf=2 tp=3"

CLIENT = textwrap.dedent("""
    import orvane
    def refused(call):
        try:
            call()
        except Exception as e:
            print("refused:", e)
    refused(lambda: orvane.tpcall("NOT_THERE", {"data": "x"}))
    refused(lambda: orvane.Bfldid("NOT_A_FIELD"))
    cd = orvane.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 0.3}})
    refused(lambda: orvane.tpgetrply(cd, orvane.TPNOBLOCK))
    orvane.tptoutset(1)
    refused(lambda: orvane.tpcall("SLOW", {"data": {"T_DOUBLE_FLD": 1.5}}))
    # leaves with a call outstanding: its reply finds nobody
    orvane.tpacall("SLOW", {"data": {"T_DOUBLE_FLD": 0.2}})
""")


def levels(text):
    return [(m.group(1), int(m.group(2)), line) for line in text.splitlines()
            for m in [LINE.match(line)] if m]


def run_client(debug):
    env = dict(os.environ, PYTHONPATH=CHILD_PYTHONPATH, ORV_DEBUG=debug)
    env.pop("ORV_DEBUG_CONF", None)
    p = subprocess.run([sys.executable, "-c", CLIENT], env=env, capture_output=True,
                       text=True, timeout=60, cwd=str(SESSION_DIR))
    assert p.returncode == 0, p.stderr
    return p.stdout, p.stderr


def test_refusals_and_normal_events_are_not_errors(start_server):
    srv = start_server("slow_server.py", services=["SLOW"],
                       env={"ORV_DEBUG": DEFAULT_LEVELS + " orv=4"})
    out, err = run_client(DEFAULT_LEVELS)
    assert out.count("refused:") == 4, out
    assert err == "", "a client that only met refusals wrote to the log:\n" + err

    # seen with the levels raised: logged, below error level, with the reason
    # and the position of the code that refused
    out, err = run_client("orv=5 ubf=5")
    logged = levels(err)
    assert logged and all(lev > 2 for _, lev, _ in logged), err
    for reason in ("service [NOT_THERE] is not advertised", "NOT_A_FIELD",
                   "no reply from [SLOW] (cd", "no reply is there yet"):
        assert any(reason in line for _, _, line in logged), (reason, err)
    assert not any(" tperror.cpp:" in line or " ubf_error.cpp:" in line for _, _, line in logged), err

    assert srv.stop() == 0
    served = levels(srv.output())
    assert not [line for _, lev, line in served if lev <= 2], srv.output()
    assert any("not delivered" in line for _, _, line in served), srv.output()
