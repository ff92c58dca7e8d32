"""The logger from Python: levels, configuration, queries, dumps, request
files, debug handles and whole lines under threads.

The logger is process-wide, so each test runs its logging in a fresh client
process (run_clients) or a program of its own, and the pytest process keeps
its own configuration.
"""

import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import orvane as o

LINE_RE = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (\d+):(\d+) ([OUT])(\d) (\S+) (\S+):(\d+) (\S+): (.*)$")


def read_lines(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def messages(path):
    """(topic letter, level, message) of every log line of a file."""
    out = []
    for line in read_lines(path):
        m = LINE_RE.match(line)
        if m:
            out.append((m.group(3), int(m.group(4)), m.group(9)))
    return out


# ---- bodies run in client processes ------------------------------------------

def c_levels(path):
    o.tplogconfig(o.LOG_FACILITY_TP, 4, "", "", path)
    o.tplog_debug("debug hidden")
    o.tplog_info("info shown")
    o.tplog_warn("warn at two")
    o.tplog_error("error at two")
    o.tplog_always("always at two")
    o.tplog(6, "six hidden")
    o.tplog(0, "zero shown")
    o.tplog(o.log_warn, "three shown")
    o.tplogconfig(o.LOG_FACILITY_TP, o.log_dump, "", "", "")
    o.tplog(6, "six shown")
    o.tplogconfig(o.LOG_FACILITY_TP, 0, "", "", "")
    o.tplog(1, "off hidden")


def test_messages_appear_only_at_or_below_the_level(tmp_path, run_clients):
    path = str(tmp_path / "lev.log")
    run_clients(c_levels, [(path,)])
    assert messages(path) == [
        ("T", 4, "info shown"),
        ("T", 2, "warn at two"),
        ("T", 2, "error at two"),
        ("T", 2, "always at two"),
        ("T", 0, "zero shown"),
        ("T", 3, "three shown"),
        ("T", 6, "six shown"),
    ]
    first = LINE_RE.match(read_lines(path)[0])
    assert first.group(5) == "USER"
    assert os.stat(path).st_mode & 0o137 == 0


def c_config(d):
    tp, orv = os.path.join(d, "tp.log"), os.path.join(d, "orv.log")
    o.tplogconfig(o.LOG_FACILITY_TP, -1, "tp=4", "MOD1", tp)
    o.tplogconfig(o.LOG_FACILITY_ORV, 5, "", "", orv)
    o.tplog_info("user line")
    # only the debug string changes; None leaves a setting as the empty string does
    o.tplogconfig(o.LOG_FACILITY_TP, -1, "tp=5", None, None)
    o.tplog_debug("user debug")
    levels = (o.tplogqinfo(1, o.TPLOGQI_GET_TP) >> 24, o.tplogqinfo(1, o.TPLOGQI_GET_ORV) >> 24,
              o.tplogqinfo(1, o.TPLOGQI_GET_UBF) >> 24)
    errors = []
    for args in [(o.LOG_FACILITY_TP, -1, "tp=8", "", ""),
                 (o.LOG_FACILITY_TP, -1, "tp=4 colour=red", "", ""),
                 (o.LOG_FACILITY_TP, -1, "tp", "", ""),
                 (o.LOG_FACILITY_TP, -1, "threaded=perhaps", "", ""),
                 (0, -1, "", "", ""),
                 (0x10000, -1, "", "", ""),
                 (o.LOG_FACILITY_TP, 9, "", "", ""),
                 (o.LOG_FACILITY_TP, -1, "", "", os.path.join(d, "missing", "x.log"))]:
        try:
            o.tplogconfig(*args)
            errors.append(None)
        except o.OrvstdException as e:
            errors.append((e.code, str(e)))
    o.tplog_error("after the failed file")
    return levels, errors


def test_tplogconfig_switches_file_and_level_per_topic(tmp_path, run_clients):
    levels, errors = run_clients(c_config, [(str(tmp_path),)])[0]
    assert levels == (5, 5, 2)
    assert messages(tmp_path / "tp.log") == [("T", 4, "user line"), ("T", 5, "user debug")]
    assert LINE_RE.match(read_lines(tmp_path / "tp.log")[0]).group(5) == "MOD1"
    # the refusals themselves are logged on the middleware topic, now in orv.log
    orv = [m for _, _, m in messages(tmp_path / "orv.log")]
    assert any("unknown key [colour]" in m for m in orv)

    codes = [e and e[0] for e in errors]
    assert codes == [o.NEFORMAT, o.NEFORMAT, o.NEFORMAT, o.NEFORMAT,
                     o.NEINVAL, o.NEINVAL, o.NEINVAL, o.NESYSTEM]
    assert "level [8] of [tp] is not 0-6" in errors[0][1]
    assert "missing/x.log" in errors[7][1]


def test_tplogconfig_refuses_bad_argument_types():
    with pytest.raises(TypeError):
        o.tplogconfig("4", -1, "", "", "")
    with pytest.raises(TypeError):
        o.tplog(1, None)
    with pytest.raises(TypeError):
        o.tplogdump(4, "T", "not bytes")


def c_qinfo():
    o.tplogconfig(o.LOG_FACILITY_TP, 4, "", "", "")
    res = {
        "above": o.tplogqinfo(5, o.TPLOGQI_GET_TP),
        "eval": o.tplogqinfo(5, o.TPLOGQI_GET_TP | o.TPLOGQI_EVAL_RETURN),
        "at": o.tplogqinfo(4, o.TPLOGQI_GET_TP),
        "ubf": o.tplogqinfo(2, o.TPLOGQI_GET_UBF),
    }
    o.tplogconfig(o.LOG_FACILITY_TP_THREAD, -1, "tp=6", "", "")
    res["thread"] = o.tplogqinfo(6, o.TPLOGQI_GET_TP)
    seen = {}
    t = threading.Thread(target=lambda: seen.update(other=o.tplogqinfo(1, o.TPLOGQI_GET_TP)))
    t.start()
    t.join()
    res.update(seen)
    o.tplogclosethread()
    res["closed"] = o.tplogqinfo(1, o.TPLOGQI_GET_TP)
    bad = []
    for flags in (0, o.TPLOGQI_GET_TP | o.TPLOGQI_GET_UBF, o.TPLOGQI_EVAL_RETURN, 0x40):
        try:
            o.tplogqinfo(1, flags)
            bad.append(None)
        except o.OrvstdException as e:
            bad.append(e.code)
    res["bad"] = bad
    return res


def test_tplogqinfo_results(run_clients):
    r = run_clients(c_qinfo, [()])[0]
    assert r["above"] == 0
    assert r["eval"] != 0
    assert (r["eval"] & 0xff000000) >> 24 == 4
    assert r["eval"] & 0x0000ffff == o.LOG_FACILITY_TP
    assert r["at"] == r["eval"]
    assert r["ubf"] >> 24 == 2 and r["ubf"] & 0xffff == o.LOG_FACILITY_UBF
    assert r["thread"] >> 24 == 6 and r["thread"] & 0xffff == o.LOG_FACILITY_TP_THREAD
    assert r["other"] & 0xffff == o.LOG_FACILITY_TP
    assert r["closed"] & 0xffff == o.LOG_FACILITY_TP and r["closed"] >> 24 == 4
    assert r["bad"] == [o.NEINVAL] * 4


def c_dumps(path):
    o.tplogconfig(o.LOG_FACILITY_TP, 5, "", "", path)
    o.tplogdump(o.log_info, "T", b"")
    o.tplogdump(o.log_debug, "Twenty", b"Hello\x00World\x01\x02\xff" + b"x" * 6)
    o.tplogdump(o.log_dump, "hidden", b"zzz")
    o.tplogdumpdiff(o.log_info, "D3", b"abc", b"abXdef")
    o.tplogdumpdiff(o.log_info, "SAME", b"abc" * 20, b"abc" * 20)
    a = bytes(range(48))
    b = bytearray(a)
    b[33] = 0x41
    o.tplogdumpdiff(o.log_info, "D48", a, bytes(b))


def test_dump_and_diff_layout(tmp_path, run_clients):
    path = str(tmp_path / "dump.log")
    run_clients(c_dumps, [(path,)])
    lines = read_lines(path)
    body = [l for l in lines if not LINE_RE.match(l)]
    titles = [m for _, _, m in messages(path)]
    assert titles == ["T (nr of bytes: 0)", "Twenty (nr of bytes: 20)",
                      "D3 (nr of bytes: 3, differing lines: 1)",
                      "SAME (nr of bytes: 60, differing lines: 0)",
                      "D48 (nr of bytes: 48, differing lines: 1)"]
    assert body == [
        "0000: 48 65 6c 6c 6f 00 57 6f 72 6c 64 01 02 ff 78 78  Hello.World...xx",
        "0010: 78 78 78 78                                      xxxx",
        "< 0000: 61 62 63                                         abc",
        "> 0000: 61 62 58                                         abX",
        "< 0020: 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f   !\"#$%&'()*+,-./",
        "> 0020: 20 41 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f   A\"#$%&'()*+,-./",
    ]


def c_printubf(path):
    o.tplogconfig(o.LOG_FACILITY_TP, 4, "", "", path)
    o.tplogprintubf(o.log_info, "TEST", {"data": {"T_STRING_FLD": ["HELLO", "WORLD"]}})
    o.tplogprintubf(o.log_debug, "HIDDEN", {"data": {"T_STRING_FLD": "x"}})
    o.tplogprintubf(o.log_info, "TEXT", {"data": "not ubf"})
    try:
        o.tplogprintubf(o.log_info, "BAD", {"data": {"NO_SUCH_FIELD_XX": 1}})
        return None
    except Exception as e:  # the conversion's own error, raised before anything is logged
        return type(e).__name__


def test_printubf_prints_title_and_one_line_per_field(tmp_path, run_clients):
    path = str(tmp_path / "print.log")
    err = run_clients(c_printubf, [(path,)])[0]
    assert err == "UbfException"
    lines = read_lines(path)
    assert [LINE_RE.match(l).group(9) if LINE_RE.match(l) else l for l in lines] == [
        "TEST", "T_STRING_FLD\tHELLO", "T_STRING_FLD\tWORLD",
        "TEXT: cannot print the buffer: not a UBF buffer"]


def c_reqfiles(d):
    proc = os.path.join(d, "proc.log")
    o.tplogconfig(o.LOG_FACILITY_TP | o.LOG_FACILITY_ORV, 5, "", "", proc)
    results = {"main_before": o.tploggetreqfile()}
    barrier = threading.Barrier(2)

    def worker(n):
        name = os.path.join(d, "req_%d.log" % n)
        o.tplogsetreqfile_direct(name)
        barrier.wait()  # both threads hold their request file at once
        results[n] = o.tploggetreqfile()
        o.tplog_info("request of thread %d" % n)
        o.tplogclosereqfile()
        results["closed_%d" % n] = o.tploggetreqfile()
        o.tplog_info("thread %d after close" % n)

    threads = [threading.Thread(target=worker, args=(n,)) for n in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    o.tplog_info("main thread")
    o.tplogconfig(o.LOG_FACILITY_TP_THREAD, -1, "tp=4", "", os.path.join(d, "thr.log"))
    o.tplog_info("own thread file")
    o.tplogclosethread()
    o.tplog_info("back in the process file")
    return results


def test_request_files_switch_and_close_per_thread(tmp_path, run_clients):
    d = str(tmp_path)
    r = run_clients(c_reqfiles, [(d,)])[0]
    assert r["main_before"] == ""
    assert r[1] == os.path.join(d, "req_1.log") and r[2] == os.path.join(d, "req_2.log")
    assert r["closed_1"] == "" and r["closed_2"] == ""
    for n in (1, 2):
        assert [m for _, _, m in messages(tmp_path / ("req_%d.log" % n))] == ["request of thread %d" % n]
    proc = [m for _, _, m in messages(tmp_path / "proc.log")]
    assert sorted(proc[:2]) == ["thread 1 after close", "thread 2 after close"]
    assert proc[2:] == ["main thread", "back in the process file"]
    assert [m for _, _, m in messages(tmp_path / "thr.log")] == ["own thread file"]


def c_fplock(path):
    o.tplogconfig(o.LOG_FACILITY_TP, 4, "", "", path)
    res = {"above": o.tplogfplock(5)}
    h = o.tplogfplock()
    fd = o.tplogfpget(h)
    res["fd_is_int"] = isinstance(fd, int)
    started = threading.Event()

    def other():
        started.set()
        o.tplog_info("other thread")

    t = threading.Thread(target=other)
    t.start()
    started.wait()
    t.join(0.2)
    res["other_waited"] = t.is_alive()
    os.write(fd, b"RAW LINE\n")
    os.fsync(fd)
    o.tplogfpunlock(h)
    t.join()
    res["ptr"] = h.ptr
    h2 = o.tplogfplock(o.log_debug - 1)
    res["h2"] = h2 is not None
    o.tplogfpunlock(h2)
    for bad in (None, 5):
        try:
            o.tplogfpget(bad)
        except TypeError:
            res["typeerror_%r" % bad] = True
    try:
        o.OrvDebugHandle()
    except TypeError:
        res["no_ctor"] = True
    return res


def test_debug_handle_and_os_write(tmp_path, run_clients):
    path = str(tmp_path / "lock.log")
    r = run_clients(c_fplock, [(path,)])[0]
    assert r["above"] is None
    assert r["fd_is_int"] and r["h2"]
    assert r["other_waited"], "another thread wrote while the log was locked"
    assert isinstance(r["ptr"], int) and r["ptr"] != 0
    assert r["typeerror_None"] and r["typeerror_5"] and r["no_ctor"]
    lines = read_lines(path)
    assert lines.index("RAW LINE") < [i for i, l in enumerate(lines) if l.endswith("other thread")][0]


def c_threads(path, nthreads, per):
    o.tplogconfig(o.LOG_FACILITY_TP, 5, "", "", path)
    pad = "p" * 200

    def work(n):
        for i in range(per):
            if i % 50 == 0:
                h = o.tplogfplock()
                os.write(o.tplogfpget(h), b"raw %d %d\n" % (n, i))
                o.tplogfpunlock(h)
            else:
                o.tplog_debug("t%d i%d %s end" % (n, i, pad))
            if i % 97 == 0:
                o.tplogdump(o.log_debug, "d%d" % n, bytes(range(40)))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(nthreads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_many_threads_produce_whole_lines(tmp_path, run_clients):
    path = str(tmp_path / "threads.log")
    nthreads, per = 8, 1000
    run_clients(c_threads, [(path, nthreads, per)])
    raw = msg = dump_titles = 0
    dump_re = re.compile(r"^00[0-2]0:( [0-9a-f]{2}){8,16} +\S+$")
    for line in read_lines(path):
        m = LINE_RE.match(line)
        if m:
            text = m.group(9)
            if text.startswith("d"):
                assert re.fullmatch(r"d\d+ \(nr of bytes: 40\)", text), line
                dump_titles += 1
            else:
                assert re.fullmatch(r"t\d+ i\d+ p{200} end", text), line
                msg += 1
        elif line.startswith("raw "):
            assert re.fullmatch(r"raw \d+ \d+", line), line
            raw += 1
        else:
            assert dump_re.match(line), line
    assert raw == nthreads * (per // 50)
    assert msg == nthreads * (per - per // 50)
    assert dump_titles == nthreads * len(range(0, per, 97))


# ---- configuration from the environment ----------------------------------------

PROGRAM = """
import orvane as o
o.tplog_info("info line")
o.tplog_debug("debug line")
print(o.tplogqinfo(1, o.TPLOGQI_GET_TP) >> 24, o.tplogqinfo(1, o.TPLOGQI_GET_ORV) >> 24)
"""


def run_program(tmp_path, name, env):
    script = tmp_path / (name + ".py")
    script.write_text(textwrap.dedent(PROGRAM))
    full = dict(os.environ)
    full.pop("ORV_DEBUG", None)
    full.pop("ORV_DEBUG_CONF", None)
    full["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full.update(env)
    return subprocess.run([sys.executable, str(script)], env=full, capture_output=True, text=True,
                          timeout=60)


def test_debug_conf_file_and_environment(tmp_path):
    log = tmp_path / "conf.log"
    conf = tmp_path / "debug.conf"
    conf.write_text("# logger settings\n"
                    "* tp=4 file=%s\n"
                    "otherprog tp=1\n"
                    "myprog orv=5\n"
                    "myprog tp=9\n" % log)
    p = run_program(tmp_path, "myprog", {"ORV_DEBUG_CONF": str(conf)})
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["4", "5"]
    assert "%s:5: level [9] of [tp] is not 0-6; line ignored" % conf in p.stderr
    assert [m for _, _, m in messages(log)] == ["info line"]

    # ORV_DEBUG on top of the file
    p = run_program(tmp_path, "myprog", {"ORV_DEBUG_CONF": str(conf), "ORV_DEBUG": "tp=5"})
    assert p.stdout.split() == ["5", "5"]
    assert [m for _, _, m in messages(log)][-2:] == ["info line", "debug line"]


@pytest.mark.parametrize("env, complaint", [
    ({"ORV_DEBUG": "tp=5 file"}, "token [file] is not key=value; the debug string is ignored"),
    ({"ORV_DEBUG": "tp=five"}, "level [five] of [tp] is not 0-6"),
    ({"ORV_DEBUG_CONF": "/nonexistent/orvdebug.conf"}, "cannot read logger configuration file"),
    ({"ORV_DEBUG": "tp=4 file=/nonexistent/dir/a.log"}, "cannot open log file [/nonexistent/dir/a.log]"),
])
def test_bad_configuration_falls_back_and_says_so(tmp_path, env, complaint):
    p = run_program(tmp_path, "badconf", env)
    assert p.returncode == 0, p.stderr
    assert complaint in p.stderr
    # defaults (or the level that was valid), and logging still works, to stderr
    assert p.stdout.split()[1] == "2"
    assert ("info line" in p.stderr) == (p.stdout.split()[0] == "4")
