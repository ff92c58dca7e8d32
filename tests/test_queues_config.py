"""The domain configuration file: queue spaces and queues it defines, the
`*` template, and refusals that name the file, the line and the problem."""
import itertools
import os

import pytest

import orvane
from orvane import QmException, TPQCTL

_names = itertools.count()


@pytest.fixture
def qspace():
    return f"C{os.getpid() % 100000}n{next(_names)}"


@pytest.fixture
def config(tmp_path, monkeypatch):
    """Write an orvconfig.xml and point ORV_CONFIG at it."""
    def write(body):
        path = tmp_path / f"orvconfig{next(_names)}.xml"
        path.write_text(body)
        monkeypatch.setenv("ORV_CONFIG", str(path))
        return path
    return write


def test_lifo_queue_defined_queues_and_the_template(config, qspace):
    config(f"""<orvconfig>
  <queuespace name="{qspace}">
    <queue name="STACK" mode="lifo"/>
    <queue name="*" mode="fifo"/>
  </queuespace>
</orvconfig>""")
    for q in ("STACK", "MADE"):
        for i in range(3):
            orvane.tpenqueue(qspace, q, TPQCTL(), {"data": str(i)})
    assert [orvane.tpdequeue(qspace, "STACK", TPQCTL())[1]["data"] for _ in range(3)] == ["2", "1", "0"]
    assert [orvane.tpdequeue(qspace, "MADE", TPQCTL())[1]["data"] for _ in range(3)] == ["0", "1", "2"]


def test_spaces_and_queues_the_file_does_not_define_are_bad_queues(config, qspace):
    path = config(f"""<orvconfig>
  <queuespace name="{qspace}"><queue name="ONLY"/></queuespace>
</orvconfig>""")
    for space, queue, named in ((qspace, "OTHER", "OTHER"), (qspace + "x", "ONLY", qspace + "x")):
        c = TPQCTL()
        with pytest.raises(QmException) as e:
            orvane.tpenqueue(space, queue, c, {"data": "x"})
        assert e.value.code == orvane.QMEBADQUEUE
        assert named in c.diagmsg and str(path) in c.diagmsg


@pytest.mark.parametrize("body, line, problem", [
    ("<orvconfig>\n<queuespace name='S'>\n<queue name='A' mode='ring'/>\n</queuespace>\n</orvconfig>",
     3, "mode=\"ring\" must be fifo or lifo"),
    ("<orvconfig>\n<queuespace name='S'><queue name='A' colour='red'/></queuespace>\n</orvconfig>",
     2, "unknown attribute colour of <queue>"),
    ("<orvconfig>\n\n<queues/>\n</orvconfig>", 3, "unknown element <queues> in <orvconfig>"),
    ("<orvconfig>\n<queuespace name='S'>\n<queue name='A'/>\n<queue name='A'/>\n</queuespace></orvconfig>",
     4, "queue A is defined twice"),
    ("<orvconfig><queuespace name='S'>\n<queue name='W' auto='yes'/></queuespace></orvconfig>",
     2, "names no service"),
    ("<orvconfig><queuespace name='S'>\n<queue name='W' auto='yes' service='X' tries='0'/>"
     "</queuespace></orvconfig>", 2, "tries=\"0\" must be a whole number from 1 to 1000"),
    ("<orvconfig><queuespace name='bad/name'/></orvconfig>", 1, "queue space name \"bad/name\""),
    ("<orvconfig>\n<server name='a' count='2'/>\n</orvconfig>", 2, "server a needs a command"),
    ("<orvconfig>\n<server name='a' command='x' restart='sometimes'/>\n</orvconfig>", 2,
     "restart=\"sometimes\" must be yes or no"),
    ("<orvconfig>\n<queuespace name='S'>\n<queue name='A'/>\n</queuespace>\n", 5, ""),
    ("<!DOCTYPE orvconfig [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>\n<orvconfig/>", 1,
     "DOCTYPE is not allowed"),
    ("<other/>", 1, "the root element must be <orvconfig>"),
])
def test_configuration_errors_name_file_line_and_problem(config, qspace, body, line, problem):
    path = config(body)
    c = TPQCTL()
    with pytest.raises(QmException) as e:
        orvane.tpenqueue("S", "A", c, {"data": "x"})
    assert e.value.code == orvane.QMESYSTEM
    assert f"{path}:{line}: " in c.diagmsg and problem in c.diagmsg, c.diagmsg


def test_a_changed_file_is_read_again(config, qspace):
    path = config(f"<orvconfig><queuespace name='{qspace}'><queue name='A'/></queuespace></orvconfig>")
    orvane.tpenqueue(qspace, "A", TPQCTL(), {"data": "x"})
    path.write_text(f"<orvconfig><queuespace name='{qspace}'><queue name='B' mode='lifo'/></queuespace></orvconfig>")
    os.utime(path, ns=(1, 1))  # a new mtime even within one clock tick
    with pytest.raises(QmException) as e:
        orvane.tpenqueue(qspace, "A", TPQCTL(), {"data": "x"})
    assert e.value.code == orvane.QMEBADQUEUE
    orvane.tpenqueue(qspace, "B", TPQCTL(), {"data": "y"})
