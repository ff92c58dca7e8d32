"""Request log files named by a UBF buffer, by a file name stored into the
buffer, or by a file-name service answering in another process."""

import os
import threading

import pytest

import orvane as o

from test_tplog import messages

FILESVC_SERVER = '''
import os
import sys

import orvane


class Server:
    def tpsvrinit(self, args):
        orvane.tpadvertise("REQFILE", "REQFILE", Server.REQFILE)
        orvane.tpadvertise("REQFAIL", "REQFAIL", Server.REQFAIL)
        orvane.tpadvertise("REQNONE", "REQNONE", Server.REQNONE)
        return 0

    def REQFILE(self, args):
        data = args.data.get("data", {})
        name = "req_%s.log" % data.get("T_STRING_FLD", ["anon"])[0]
        data["OV_NREQLOGFILE"] = os.path.join(os.environ["REQ_DIR"], name)
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": data})

    def REQFAIL(self, args):
        data = args.data.get("data", {})
        data["OV_NREQLOGFILE"] = "/should/not/be/used"
        return orvane.tpreturn(orvane.TPFAIL, 0, {"data": data})

    def REQNONE(self, args):
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": {"T_STRING_FLD": "no name"}})


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
'''


def c_from_buffer(d):
    proc = os.path.join(d, "proc.log")
    o.tplogconfig(o.LOG_FACILITY_TP, 4, "", "", proc)
    res = {}
    named = os.path.join(d, "named.log")
    buf = {"data": {"OV_NREQLOGFILE": named, "T_STRING_FLD": "keep"}}
    res["returned"] = o.tplogsetreqfile(buf)
    res["current"] = o.tploggetreqfile()
    o.tplog_info("in the named file")
    res["getbuf"] = o.tploggetbufreqfile(buf)
    res["deleted"] = o.tplogdelbufreqfile(buf)

    # a file name is stored into the buffer given
    stored = os.path.join(d, "stored.log")
    res["stored"] = o.tplogsetreqfile({"data": {"T_STRING_FLD": "x"}}, stored, None)
    o.tplog_info("in the stored file")
    o.tplogclosereqfile()

    # no buffer: the name alone, and a NULL buffer back
    res["none"] = o.tplogsetreqfile(None, os.path.join(d, "direct.log"), None)
    o.tplog_info("in the direct file")
    # another buffer type is not looked into and comes back as it was
    res["string"] = o.tplogsetreqfile({"data": "text", "buftype": "STRING"}, os.path.join(d, "s.log"))
    o.tplog_info("in the string file")
    o.tplogclosereqfile()
    o.tplog_info("back in the process file")

    errors = {}
    for key, call in {
        "no_name": lambda: o.tplogsetreqfile({"data": {"T_STRING_FLD": "x"}}),
        "none_at_all": lambda: o.tplogsetreqfile(None, None, None),
        "get_absent": lambda: o.tploggetbufreqfile({"data": {"T_STRING_FLD": "x"}}),
        "del_absent": lambda: o.tplogdelbufreqfile({"data": {}}),
        "get_string": lambda: o.tploggetbufreqfile({"data": "text"}),
    }.items():
        try:
            call()
            errors[key] = None
        except o.AtmiException as e:
            errors[key] = e.code
    res["errors"] = errors
    return res


def test_request_file_from_buffer_and_file_name(tmp_path, run_clients):
    d = str(tmp_path)
    r = run_clients(c_from_buffer, [(d,)])[0]
    named = os.path.join(d, "named.log")
    assert r["returned"]["data"]["OV_NREQLOGFILE"] == [named]
    assert r["returned"]["data"]["T_STRING_FLD"] == ["keep"]
    assert r["current"] == named
    assert r["getbuf"] == named
    assert "OV_NREQLOGFILE" not in r["deleted"]["data"]
    assert r["deleted"]["data"]["T_STRING_FLD"] == ["keep"]
    assert r["stored"]["data"]["OV_NREQLOGFILE"] == [os.path.join(d, "stored.log")]
    assert r["none"]["buftype"] == "NULL"
    assert r["string"]["buftype"] == "STRING" and r["string"]["data"] == "text"
    for name, text in [("named.log", "in the named file"), ("stored.log", "in the stored file"),
                       ("direct.log", "in the direct file"), ("s.log", "in the string file")]:
        assert [m for _, _, m in messages(tmp_path / name)] == [text], name
    assert [m for _, _, m in messages(tmp_path / "proc.log")] == ["back in the process file"]
    assert r["errors"] == {"no_name": o.TPEINVAL, "none_at_all": o.TPEINVAL, "get_absent": o.TPENOENT,
                           "del_absent": o.TPENOENT, "get_string": o.TPEINVAL}


def c_from_service(d):
    o.tplogconfig(o.LOG_FACILITY_TP, 4, "", "", os.path.join(d, "proc.log"))
    res = {}
    barrier = threading.Barrier(2)

    def worker(tag):
        back = o.tplogsetreqfile({"data": {"T_STRING_FLD": tag}}, None, "REQFILE")
        res[tag] = (back["data"].get("OV_NREQLOGFILE"), o.tploggetreqfile())
        barrier.wait()  # both request files in use at once
        o.tplog_info("request %s" % tag)
        o.tplogclosereqfile()

    threads = [threading.Thread(target=worker, args=(t,)) for t in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # no buffer at all: the service is called with an empty one
    back = o.tplogsetreqfile(None, "", "REQFILE")
    res["nobuf"] = (back["buftype"], o.tploggetreqfile())
    o.tplogclosereqfile()

    for svc in ("REQFAIL", "REQNONE", "NOSUCHSVC"):
        try:
            o.tplogsetreqfile({"data": {"T_STRING_FLD": "z"}}, "", svc)
            res[svc] = None
        except o.AtmiException as e:
            res[svc] = e.code
    res["after_failures"] = o.tploggetreqfile()
    return res


def test_request_file_from_file_name_service(tmp_path, start_server, run_clients):
    d = str(tmp_path)
    script = tmp_path / "reqfile_server.py"
    script.write_text(FILESVC_SERVER)
    start_server(script, services=("REQFILE", "REQFAIL", "REQNONE"), env={"REQ_DIR": d})
    r = run_clients(c_from_service, [(d,)])[0]
    for tag in ("a", "b"):
        path = os.path.join(d, "req_%s.log" % tag)
        assert r[tag] == ([path], path)
        assert [m for _, _, m in messages(path)] == ["request %s" % tag]
    assert r["nobuf"] == ("NULL", os.path.join(d, "req_anon.log"))
    assert r["REQFAIL"] == o.TPESVCFAIL
    assert r["REQNONE"] == o.TPENOENT
    assert r["NOSUCHSVC"] == o.TPENOENT
    assert r["after_failures"] == ""
    assert not os.path.exists("/should/not/be/used")


def test_bad_buffer_is_refused_before_the_middleware():
    with pytest.raises(ValueError):
        o.tplogsetreqfile({"data": 12, "buftype": "NOSUCH"})
    with pytest.raises(TypeError):
        o.tplogsetreqfile_direct(None)
