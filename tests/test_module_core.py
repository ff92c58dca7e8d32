"""The module itself: exception types, constants, build information, the
manual, and what importing does (and does not do)."""

import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import orvane

from conftest import UNDER_ASAN

EXCEPTIONS = ["AtmiException", "QmException", "UbfException", "OrvstdException"]


# ---- exception types ----------------------------------------------------------

@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_class_shape(name):
    cls = getattr(orvane, name)
    assert cls.__module__ == "orvane"
    assert cls.__name__ == name
    assert cls.__bases__ == (Exception,)
    # `code` is a read-only getset descriptor in the class's own dictionary
    descr = cls.__dict__["code"]
    assert type(descr).__name__ == "getset_descriptor"
    assert descr.__doc__ is None
    e = cls("message", 5)
    with pytest.raises(AttributeError):
        e.code = 7
    assert e.code == 5


def test_exception_classes_are_distinct_siblings():
    classes = [getattr(orvane, n) for n in EXCEPTIONS]
    assert len(set(classes)) == 4
    for a in classes:
        for b in classes:
            if a is not b:
                assert not issubclass(a, b)
    # catching Exception catches all four; one family does not catch another
    for cls in classes:
        with pytest.raises(Exception):
            raise cls("x", 1)
    with pytest.raises(orvane.UbfException):
        try:
            raise orvane.UbfException("x", orvane.BNOTPRES)
        except orvane.AtmiException:
            pytest.fail("AtmiException caught a UbfException")


class _BadStr:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("args, code, text", [
    (("message", 6), 6, "message"),
    (("x",), None, "x"),
    ((), None, ""),
    ((5, 6), 6, "5"),                      # a non-str message goes through str()
    (("a", 1, 2), 1, "a"),
    ((None, "code-as-text"), "code-as-text", "None"),
    ((_BadStr(), 3), 3, ""),               # a failing str() gives ""
])
@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_code_and_str_with_any_arguments(name, args, code, text):
    e = getattr(orvane, name)(*args)
    assert e.code == code
    assert str(e) == text


def test_exception_with_replaced_args():
    e = orvane.AtmiException("m", 4)
    e.args = ["list message", 9]          # not a tuple: converted for reading
    assert e.code == 9
    assert str(e) == "list message"
    e.args = ()
    assert e.code is None and str(e) == ""


def test_exception_str_in_traceback_output():
    code = "import orvane\nraise orvane.AtmiException('the message', 6)\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 1
    assert out.stderr.rstrip().endswith("orvane.AtmiException: the message")


# ---- constants ---------------------------------------------------------------------

CONSTANTS = {
    # conversation events
    "TPEV_DISCONIMM": 0x1, "TPEV_SVCERR": 0x2, "TPEV_SVCFAIL": 0x4,
    "TPEV_SVCSUCC": 0x8, "TPEV_SENDONLY": 0x20,
    # event subscription flags
    "TPEVSERVICE": 0x1, "TPEVQUEUE": 0x2, "TPEVTRAN": 0x4, "TPEVPERSIST": 0x8,
    # log query flags
    "TPLOGQI_GET_ORV": 0x1, "TPLOGQI_GET_UBF": 0x2, "TPLOGQI_GET_TP": 0x4,
    "TPLOGQI_EVAL_RETURN": 0x10, "TPLOGQI_RET_HAVDETAILED": 0x10000,
    # flags to service routines
    "TPNOFLAGS": 0, "TPNOBLOCK": 0x1, "TPSIGRSTRT": 0x2, "TPNOREPLY": 0x4,
    "TPNOTRAN": 0x8, "TPTRAN": 0x10, "TPNOTIME": 0x20, "TPABSOLUTE": 0x40,
    "TPGETANY": 0x80, "TPNOCHANGE": 0x100, "TPCONV": 0x400, "TPSENDONLY": 0x800,
    "TPRECVONLY": 0x1000, "TPREGEXMATCH": 0x800000,
    # return kinds
    "TPFAIL": 1, "TPSUCCESS": 2, "TPEXIT": 0x8000000,
    # XATMI errors
    "TPMINVAL": 0, "TPEABORT": 1, "TPEBADDESC": 2, "TPEBLOCK": 3, "TPEINVAL": 4,
    "TPELIMIT": 5, "TPENOENT": 6, "TPEOS": 7, "TPEPERM": 8, "TPEPROTO": 9,
    "TPESVCERR": 10, "TPESVCFAIL": 11, "TPESYSTEM": 12, "TPETIME": 13,
    "TPETRAN": 14, "TPGOTSIG": 15, "TPERMERR": 16, "TPEITYPE": 17, "TPEOTYPE": 18,
    "TPERELEASE": 19, "TPEHAZARD": 20, "TPEHEURISTIC": 21, "TPEEVENT": 22,
    "TPEMATCH": 23, "TPEDIAGNOSTIC": 24, "TPEMIB": 25, "TPMAXVAL": 30,
    # UBF errors
    "BMINVAL": 0, "BERFU0": 1, "BALIGNERR": 2, "BNOTFLD": 3, "BNOSPACE": 4,
    "BNOTPRES": 5, "BBADFLD": 6, "BTYPERR": 7, "BEUNIX": 8, "BBADNAME": 9,
    "BMALLOC": 10, "BSYNTAX": 11, "BFTOPEN": 12, "BFTSYNTAX": 13, "BEINVAL": 14,
    "BERFU1": 15, "BBADTBL": 16, "BBADVIEW": 17, "BVFSYNTAX": 18, "BVFOPEN": 19,
    "BBADACM": 20, "BNOCNAME": 21, "BEBADOP": 22, "BMAXVAL": 22,
    # queue diagnostics
    "QMEINVAL": -1, "QMEBADRMID": -2, "QMENOTOPEN": -3, "QMETRAN": -4,
    "QMEBADMSGID": -5, "QMESYSTEM": -6, "QMEOS": -7, "QMEABORTED": -8,
    "QMENOTA": -8, "QMEPROTO": -9, "QMEBADQUEUE": -10, "QMENOMSG": -11,
    "QMEINUSE": -12, "QMENOSPACE": -13, "QMERELEASE": -14, "QMEINVHANDLE": -15,
    "QMESHARE": -16,
    # field types
    "BFLD_SHORT": 0, "BFLD_LONG": 1, "BFLD_CHAR": 2, "BFLD_FLOAT": 3,
    "BFLD_DOUBLE": 4, "BFLD_STRING": 5, "BFLD_CARRAY": 6, "BFLD_UBF": 10,
    "BBADFLDID": 0,
    # standard-library errors
    "NMINVAL": 0, "NEINVALINI": 1, "NEMALLOC": 2, "NEUNIX": 3, "NEINVAL": 4,
    "NESYSTEM": 5, "NEMANDATORY": 6, "NEFORMAT": 7, "NETOUT": 8, "NENOCONN": 9,
    "NELIMIT": 10, "NEPLUGIN": 11, "NENOSPACE": 12, "NEINVALKEY": 13,
    "NENOENT": 14, "NEWRITE": 15, "NEEXEC": 16, "NESUPPORT": 17, "NEEXISTS": 18,
    "NEVERSION": 19, "NMAXVAL": 19,
    # miscellaneous
    "TPEX_STRING": 0x8, "TPMULTICONTEXTS": 0x40, "TPNULLCONTEXT": 0,
    "MIB_LOCAL": 1, "TAOK": 0, "TAUPDATED": 1, "TAPARTIAL": 2,
    "TPBLK_NEXT": 0x2, "TPBLK_ALL": 0x4,
    # queue flags and quality-of-service values
    "TPQCORRID": 0x1, "TPQFAILUREQ": 0x2, "TPQBEFOREMSGID": 0x4,
    "TPQGETBYMSGIDOLD": 0x8, "TPQMSGID": 0x10, "TPQPRIORITY": 0x20, "TPQTOP": 0x40,
    "TPQWAIT": 0x80, "TPQREPLYQ": 0x100, "TPQTIME_ABS": 0x200, "TPQTIME_REL": 0x400,
    "TPQGETBYCORRIDOLD": 0x800, "TPQPEEK": 0x1000, "TPQDELIVERYQOS": 0x2000,
    "TPQREPLYQOS": 0x4000, "TPQEXPTIME_ABS": 0x8000, "TPQEXPTIME_REL": 0x10000,
    "TPQEXPTIME_NONE": 0x20000, "TPQGETBYMSGID": 0x40008, "TPQGETBYCORRID": 0x80800,
    "TPQQOSDEFAULTPERSIST": 0x1, "TPQQOSPERSISTENT": 0x2, "TPQQOSNONPERSISTENT": 0x4,
    # log facilities
    "LOG_FACILITY_ORV": 0x1, "LOG_FACILITY_UBF": 0x2, "LOG_FACILITY_TP": 0x4,
    "LOG_FACILITY_TP_THREAD": 0x8, "LOG_FACILITY_TP_REQUEST": 0x10,
    "LOG_FACILITY_ORV_THREAD": 0x20, "LOG_FACILITY_UBF_THREAD": 0x40,
    "LOG_FACILITY_ORV_REQUEST": 0x80, "LOG_FACILITY_UBF_REQUEST": 0x100,
    # log levels
    "log_always": 1, "log_error": 2, "log_warn": 3, "log_info": 4, "log_debug": 5,
    "log_dump": 6,
    # status codes and commit-return settings
    "OVSUCCEED": 0, "OVFAIL": -1, "TP_CMT_LOGGED": 0x4, "TP_CMT_COMPLETE": 0x8,
}

# exported as well, with the middleware's header values
EXTRA_CONSTANTS = {"BFLD_PTR": 9, "BFLD_VIEW": 11, "TPBLK_SECOND": 0x1,
                   "TPTRANSUSPEND": 0x40000, "TPNOABORT": 0x1000000, "TPACK": 0x200,
                   "TPU_IGN": 0x4}


def test_constants_have_their_values():
    wrong = {name: getattr(orvane, name, "<missing>")
             for name, value in {**CONSTANTS, **EXTRA_CONSTANTS}.items()
             if getattr(orvane, name, None) != value or type(getattr(orvane, name)) is not int}
    assert wrong == {}


def test_constant_relations():
    assert orvane.TPQGETBYMSGID & orvane.TPQGETBYMSGIDOLD
    assert orvane.TPQGETBYCORRID & orvane.TPQGETBYCORRIDOLD
    assert orvane.QMEABORTED == orvane.QMENOTA == -8


BUILD_STRINGS = ["ORVPY_BLD_PRODUCT", "ORVPY_BLD_SYSTEM", "ORVPY_BLD_CONFIG",
                 "ORVPY_BLD_VERSION", "ORVPY_BLD_RELEASE", "ORVPY_BLD_TAG",
                 "ORVPY_BLD_BRANCH", "ORVPY_BLD_FLAGS", "ORVPY_BLD_COMMIT",
                 "ORVPY_BLD_HASH", "ORVPY_VERSION_MAJOR", "ORVPY_VERSION_MINOR",
                 "ORVPY_VERSION_PATCH"]


def test_build_information():
    for name in BUILD_STRINGS:
        assert type(getattr(orvane, name)) is str and getattr(orvane, name), name
    assert orvane.ORVPY_BLD_PRODUCT == "orvane-python"
    major, minor, patch = (orvane.ORVPY_VERSION_MAJOR, orvane.ORVPY_VERSION_MINOR,
                           orvane.ORVPY_VERSION_PATCH)
    assert f"{major}.{minor}.{patch}" == orvane.ORVPY_BLD_VERSION
    assert type(orvane.ORVPY_VERSION_NUM) is int
    assert orvane.ORVPY_VERSION_NUM == int(major) * 10000 + int(minor) * 100 + int(patch)
    assert len(orvane.ORVPY_BLD_HASH) == 40
    int(orvane.ORVPY_BLD_HASH, 16)


# ---- the manual ------------------------------------------------------------------------

TITLE = "Python3 bindings for writing Orvane clients and servers"


def test_manual_is_the_module_doc():
    doc = orvane.__doc__
    assert doc.startswith("\n" + TITLE + "\n")
    assert ".. module:: orvane" in doc
    assert ".. autosummary::" in doc
    for section in ["How to read this documentation", "Sample application",
                    "ATMI buffer formats", "Key Classes", "Flags", "Error Codes",
                    "Other constants"]:
        assert "\n" + section + "\n" + "-" * len(section) + "\n" in doc, section


def _autosummary_names(doc):
    block = doc.split(".. autosummary::", 1)[1].split("\n\n", 2)[1]
    return {line.strip() for line in block.splitlines() if line.strip()}


def test_manual_lists_every_public_function():
    listed = _autosummary_names(orvane.__doc__)
    functions = {name for name in dir(orvane)
                 if not name.startswith("_") and callable(getattr(orvane, name))
                 and not isinstance(getattr(orvane, name), type)}
    assert functions - listed == set()


def test_manual_numbers_agree_with_constants():
    # every "``NAME`` value" pair the manual gives for an exported constant
    pairs = re.findall(r"``([A-Za-z_][A-Za-z0-9_]*)``\s+(-?0x[0-9a-fA-F]+|-?\d+)\b",
                       orvane.__doc__)
    checked = {name: int(value, 0) for name, value in pairs
               if isinstance(getattr(orvane, name, None), int)}
    assert len(checked) > 150
    wrong = {n: (v, getattr(orvane, n)) for n, v in checked.items() if getattr(orvane, n) != v}
    assert wrong == {}


# ---- importing -------------------------------------------------------------------------

def test_import_touches_nothing(tmp_path):
    # No domain, no configuration, an unwritable home: importing must still
    # work, start no thread and create no file.
    rundir = tmp_path / "no-such-domain"
    home = tmp_path / "home"
    home.mkdir()
    env = {"PATH": os.environ.get("PATH", ""), "HOME": str(home),
           "ORV_RUNDIR": str(rundir), "ORV_ULOG": str(tmp_path / "ulog"),
           "ORV_DEBUG": "orv=6 ubf=6 tp=6 file=" + str(tmp_path / "trace.log"),
           "PYTHONPATH": str(pathlib.Path(orvane.__file__).parent)}
    code = textwrap.dedent("""
        import os, threading
        import orvane
        print(threading.active_count(), len(os.listdir("/proc/self/task")))
    """)
    out = subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path),
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "1"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]
    assert list(home.iterdir()) == []


def _other_pythons():
    """Interpreters of other 3.x minor versions, the nearest versions first."""
    here = sys.version_info[:2]
    candidates = [shutil.which(f"python3.{n}") for n in range(6, 20)]
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += glob.glob(os.path.join(pyenv_root, "versions", "3.*", "bin", "python3"))
    found = {}
    for exe in filter(None, candidates):
        try:
            out = subprocess.run([exe, "-c", "import sys; print(*sys.version_info[:2])"],
                                 capture_output=True, text=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if out.returncode == 0:
            version = tuple(map(int, out.stdout.split()))
            if version[0] == 3 and version != here:
                found.setdefault(version, exe)
    return sorted(found.items(), key=lambda kv: (abs(kv[0][1] - here[1]), -kv[0][1]))


@pytest.mark.skipif(UNDER_ASAN, reason="another interpreter does not load the ASan runtime first")
def test_import_under_another_interpreter_version_fails(tmp_path):
    others = _other_pythons()
    if not others:
        pytest.skip("no interpreter of another minor version on this machine")
    # an untagged file name, so that the other interpreter tries to load it
    shutil.copy(orvane.__file__, tmp_path / "orvane.so")
    code = textwrap.dedent("""
        import sys
        try:
            import orvane
        except ImportError as e:
            print("ImportError:", e)
        print("orvane" in sys.modules)
    """)
    built_for = "%d.%d" % sys.version_info[:2]
    mismatch_seen = False
    for version, exe in others[:3]:
        out = subprocess.run([exe, "-c", code], env={"PYTHONPATH": str(tmp_path),
                                                      "PATH": os.environ.get("PATH", "")},
                             capture_output=True, text=True, timeout=60)
        lines = out.stdout.splitlines()
        assert lines and lines[-1] == "False", out
        assert lines[0].startswith("ImportError:"), out
        # Where the interpreter can load the file at all, the module's own
        # check refuses it, naming both versions.
        if "undefined symbol" not in lines[0]:
            assert built_for in lines[0] and "%d.%d" % version in lines[0], lines[0]
            mismatch_seen = True
    if not mismatch_seen:
        pytest.skip("no other interpreter could load the file far enough to check")


def _code_block(doc, caption):
    """The body of the code block of the manual with this caption."""
    head = f":caption: {caption}\n\n"
    body = doc.split(head, 1)[1]
    lines = []
    for line in body.splitlines():
        if line and not line.startswith("    "):
            break
        lines.append(line[4:])
    return textwrap.dedent("\n".join(lines))


def test_manual_sample_application_runs(tmp_path, start_server):
    server = tmp_path / "bank_server.py"
    server.write_text(_code_block(orvane.__doc__, "bank_server.py"))
    client = _code_block(orvane.__doc__, "bank_client.py")
    start_server(server, services=["BALANCE", "DEPOSIT"])
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(orvane.__file__).parent))
    out = subprocess.run([sys.executable, "-c", client], env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["OK"]
