"""orvadmin's queue commands: queues with their depth, age, mode and
automatic settings; the messages of a queue; deleting one message."""
import itertools
import json
import os
import subprocess
import time

import pytest

import orvane
from orvane import TPQCTL

from conftest import find_tool

ORVADMIN = find_tool("orvadmin")
pytestmark = pytest.mark.skipif(ORVADMIN is None, reason="orvadmin not built")

_names = itertools.count()


def admin(*args):
    p = subprocess.run([ORVADMIN, *args], capture_output=True, text=True, env=dict(os.environ), timeout=60)
    return p.returncode, p.stdout, p.stderr


@pytest.fixture
def space(tmp_path, monkeypatch):
    name = f"M{os.getpid() % 100000}n{next(_names)}"
    cfg = tmp_path / "orvconfig.xml"
    cfg.write_text(f"""<orvconfig><queuespace name="{name}">
  <queue name="STACK" mode="lifo"/>
  <queue name="WORK" auto="yes" service="SVC" tries="3" retrydelay="2" failurequeue="BAD"/>
  <queue name="*"/>
</queuespace></orvconfig>""")
    monkeypatch.setenv("ORV_CONFIG", str(cfg))
    return name


def test_queues_lists_depth_mode_and_automatic_settings(space):
    for i in range(3):
        orvane.tpenqueue(space, "STACK", TPQCTL(), {"data": str(i)})
    orvane.tpenqueue(space, "MADE", TPQCTL(), {"data": "x"})
    time.sleep(1.1)
    rc, out, err = admin("--json", "queues", space)
    assert rc == 0, err
    rows = {q["queue"]: q for q in json.loads(out)["queues"]}
    assert set(rows) == {"STACK", "WORK", "MADE"}  # configured ones even when empty
    assert (rows["STACK"]["messages"], rows["STACK"]["mode"]) == (3, "lifo")
    assert rows["WORK"]["auto"] and rows["WORK"]["service"] == "SVC" and rows["WORK"]["tries"] == 3
    assert rows["MADE"]["messages"] == 1 and not rows["MADE"]["configured"]
    assert 1 <= rows["STACK"]["oldest_age_s"] < 60  # wall-clock age of the oldest message
    rc, out, _ = admin("queues")
    line = next(l for l in out.splitlines() if l.split()[:2] == [space, "WORK"])
    assert "SVC tries=3 delay=2s failure=BAD" in line


def test_qpeek_shows_messages_in_dequeue_order_and_qdel_removes_one(space):
    ids = [orvane.tpenqueue(space, "STACK", TPQCTL(flags=orvane.TPQCORRID, corrid=b"k%d" % i),
                            {"data": f"m{i}"}).msgid for i in range(3)]
    rc, out, err = admin("--json", "qpeek", space, "STACK")
    assert rc == 0, err
    msgs = json.loads(out)["messages"]
    assert [m["data"] for m in msgs] == ["m2", "m1", "m0"]  # lifo
    assert msgs[0]["msgid"] == ids[2].hex() and msgs[0]["type"] == "STRING"
    rc, out, _ = admin("qpeek", space, "STACK")
    assert "k1" in out and "m1" in out
    rc, out, err = admin("qdel", space, "STACK", ids[1].hex())
    assert rc == 0, err
    rc, _, err = admin("qdel", space, "STACK", ids[1].hex())
    assert rc == 1 and "no message" in err
    assert [orvane.tpdequeue(space, "STACK", TPQCTL())[1]["data"] for _ in range(2)] == ["m2", "m0"]


@pytest.mark.parametrize("args, code, text", [
    (("qpeek", "NOSUCHSPACE", "Q"), 1, "no queue space NOSUCHSPACE"),
    (("qpeek", "bad/space", "Q"), 1, "is not a queue space name"),
    (("qdel", "S", "Q", "abc"), 2, "64 hexadecimal digits"),
    (("qpeek", "S"), 2, "usage: qpeek SPACE QUEUE"),
])
def test_queue_commands_refuse_bad_arguments(space, args, code, text):
    rc, _, err = admin(*args)
    assert rc == code and text in err
