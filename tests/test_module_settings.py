"""Joining and leaving, contexts, call time-outs, node id, environment
lookup and the user log, through the module."""

import datetime
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest

import orvane


@pytest.fixture
def restore_timeouts():
    tout = orvane.tptoutget()
    yield
    orvane.tptoutset(tout)
    orvane.tpsblktime(0, orvane.TPBLK_ALL)


def test_join_and_leave():
    assert orvane.tpinit() is None
    assert orvane.tpterm() is None
    assert orvane.tpterm() is None          # leaving twice is harmless
    orvane.tpinit(0)
    orvane.tpterm()


def test_process_timeout(restore_timeouts):
    orvane.tptoutset(7)
    assert orvane.tptoutget() == 7
    for bad in (0, -1):
        with pytest.raises(orvane.AtmiException) as e:
            orvane.tptoutset(bad)
        assert e.value.code == orvane.TPEINVAL
    assert orvane.tptoutget() == 7


def test_process_timeout_follows_the_environment():
    code = "import orvane; print(orvane.tptoutget())"
    env = dict(os.environ, ORV_TOUT="17")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.stdout.split() == ["17"], out.stderr


@pytest.mark.parametrize("value", ["abc", "0", "5s", "-3", "99999999999"])
def test_bad_timeout_setting_refuses_calls(value):
    # a time-out that cannot be read must not quietly become another one
    code = textwrap.dedent("""
        import sys
        import orvane
        print(orvane.tptoutget())
        for flags in (0, orvane.TPNOTIME):      # without a time-out none is read
            try:
                orvane.tpcall("NOSUCH", {}, flags)
            except orvane.AtmiException as e:
                print(e.code)
                print(e, file=sys.stderr)  # the reason comes with the exception
    """)
    env = dict(os.environ, ORV_TOUT=value, ORV_DEBUG="orv=2 tp=2 file=")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.stdout.split() == ["-1", str(orvane.TPEINVAL), str(orvane.TPENOENT)], out.stderr
    assert "ORV_TOUT=[%s] is not a whole number in 1..1000000000" % value in out.stderr


def test_block_time(restore_timeouts):
    orvane.tpsblktime(4, orvane.TPBLK_ALL)
    assert orvane.tpgblktime(orvane.TPBLK_ALL) == 4
    orvane.tpsblktime(2, orvane.TPBLK_NEXT)
    assert orvane.tpgblktime(orvane.TPBLK_NEXT) == 2
    with pytest.raises(orvane.AtmiException) as e:
        orvane.tpsblktime(3, 0)
    assert e.value.code == orvane.TPEINVAL
    with pytest.raises(TypeError):
        orvane.tpgblktime()                 # flags must be given
    with pytest.raises(TypeError):
        orvane.tpsblktime(3)


def test_block_time_is_per_thread(restore_timeouts):
    orvane.tpsblktime(9, orvane.TPBLK_ALL)
    seen = []
    t = threading.Thread(target=lambda: seen.append(orvane.tpgblktime(orvane.TPBLK_ALL)))
    t.start()
    t.join()
    assert seen == [0]
    assert orvane.tpgblktime(orvane.TPBLK_ALL) == 9


def test_node_id():
    assert orvane.tpgetnodeid() == int(os.environ.get("ORV_NODEID", "1"))
    code = "import orvane; print(orvane.tpgetnodeid())"
    out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, ORV_NODEID="7"),
                         capture_output=True, text=True)
    assert out.stdout.split() == ["7"], out.stderr


def test_tuxgetenv_reads_the_process_environment():
    name = "ORVT_" + uuid.uuid4().hex
    assert orvane.tuxgetenv(name) == ""
    os.putenv(name, "grüße")                # set below os.environ's cache
    try:
        assert name not in os.environ
        assert orvane.tuxgetenv(name) == "grüße"
    finally:
        os.unsetenv(name)
    with pytest.raises(TypeError):
        orvane.tuxgetenv(None)


def _ulog_lines():
    day = datetime.date.today().strftime("%Y%m%d")
    path = pathlib.Path(os.environ["ORV_ULOG"]) / f"ULOG.{day}"
    return path.read_text(errors="replace").splitlines() if path.exists() else []


def test_userlog_writes_the_message_as_it_is():
    marker = uuid.uuid4().hex
    message = f"{marker} 100% sure: %s %d %n"
    assert orvane.userlog(message) is None
    lines = [line for line in _ulog_lines() if marker in line]
    assert len(lines) == 1
    assert lines[0].endswith(message)
    with pytest.raises(TypeError):
        orvane.userlog(None)


# ---- contexts ------------------------------------------------------------------

def test_get_and_set_context():
    orvane.tpinit()
    ret, ctx = orvane.tpgetctxt()
    assert ret == orvane.TPMULTICONTEXTS
    assert type(ctx).__name__ == "TPCONTEXT_T"
    assert type(ctx.ctx_bytes) is bytes and len(ctx.ctx_bytes) == 8
    with pytest.raises(AttributeError):
        ctx.ctx_bytes = b"\x00" * 8
    again, _ = orvane.tpgetctxt()
    assert again == orvane.TPNULLCONTEXT
    orvane.tpsetctxt(ctx)
    ret2, ctx2 = orvane.tpgetctxt()
    assert ret2 == orvane.TPMULTICONTEXTS and ctx2.ctx_bytes == ctx.ctx_bytes
    orvane.tpsetctxt(ctx2, 0)
    orvane.tpsetctxt(None)
    assert orvane.tpgetctxt()[0] == orvane.TPNULLCONTEXT
    orvane.tpsetctxt(ctx2)


def test_new_context_and_its_settings():
    orvane.tpsblktime(0, orvane.TPBLK_ALL)
    mine = orvane.tpgetctxt()[1]
    new = orvane.tpnewctxt(False, False)
    assert len(new.ctx_bytes) == 8 and new.ctx_bytes != mine.ctx_bytes
    try:
        orvane.tpsetctxt(new)
        orvane.tpsblktime(5, orvane.TPBLK_ALL)
        assert orvane.tpgblktime(orvane.TPBLK_ALL) == 5
        orvane.tpsetctxt(mine)
        assert orvane.tpgblktime(orvane.TPBLK_ALL) == 0
        orvane.tpsetctxt(new)
        assert orvane.tpgblktime(orvane.TPBLK_ALL) == 5
    finally:
        orvane.tpsetctxt(mine)
        orvane.tpfreectxt(new)


def test_context_handed_to_another_thread():
    orvane.tpsblktime(6, orvane.TPBLK_ALL)
    _, ctx = orvane.tpgetctxt()
    seen = []

    def adopt():
        orvane.tpsetctxt(ctx)
        seen.append(orvane.tpgblktime(orvane.TPBLK_ALL))
        seen.append(orvane.tpgetctxt()[0])   # hands it back

    t = threading.Thread(target=adopt)
    t.start()
    t.join()
    assert seen == [6, orvane.TPMULTICONTEXTS]
    orvane.tpsetctxt(ctx)
    orvane.tpsblktime(0, orvane.TPBLK_ALL)


def test_context_argument_types():
    for bad in (5, "ctx", b"\x00" * 8):
        with pytest.raises(TypeError):
            orvane.tpsetctxt(bad)
    with pytest.raises(TypeError):
        orvane.tpfreectxt(None)
    with pytest.raises(TypeError):
        orvane.tpnewctxt(True)
