"""Test server of the server runtime: hooks, advertising, the ways a service
answers, and what tprun does at the end.

Every hook call and the outcome of tprun are appended as lines to the file
named by HOOKLOG ("init <args>", "thrinit <thread id>", "thrdone <thread id>",
"done", "tprun returned", "tprun raised <code>", "after <check> <result>").

INIT controls tpsvrinit: "ok" (default), "fail" (returns -1), "raise",
"badresult" (returns a str).  THRINIT=fail makes tpsvrthrinit return -1,
DONE=raise makes tpsvrdone raise after logging "done".

Services (UBF or STRING requests; STRING replies carry JSON):
  ECHO        the request back
  INFO        JSON describing the TPSVCINFO the service got
  KEPT        JSON of what a TPSVCINFO kept from an earlier INFO call holds
  FAIL        TPFAIL with rcode 7 and the request as reply
  RAISE       raises ValueError("boom in RAISE")
  BADREPLY    replies with a buffer dictionary that does not convert
  NOREPLY     returns without tpreturn
  SOFTERR     TPSOFTERR: the caller's call fails with TPEPERM
  EXIT        tpreturn(TPEXIT, ...)
  TPEXIT      tpexit(), then a normal reply
  SLOW        sleeps T_DOUBLE_FLD seconds, then echoes (reports its thread)
  SPIN        computes for T_DOUBLE_FLD seconds, then echoes (reports its thread)
  CALL        calls the service named in T_STRING_2_FLD with the request and
              answers with its reply
  FWD         forwards to the service named in T_STRING_2_FLD
  CHECKS      runs the advertise checks and returns their results as JSON
  SHARED_A, SHARED_B   one function name "F" advertised with two callables
  ALIAS       advertised with function name "ECHOFN" like ECHOFN itself
  UNADV       withdraws the service named in T_STRING_FLD
  AFTER       answers with the request, then does what T_STRING_2_FLD says:
              "again" answers a second time, "raise" raises
  RESHAPE     answers (by keyword arguments, rcode 3) as T_STRING_2_FLD says:
              "echo" the request, "grow" the request with 300 more
              T_LONG_2_FLD, "new" a new UBF buffer, "string" a STRING
              buffer, "badfield" a UBF buffer naming an unknown field
"""
import gc
import json
import os
import sys
import threading
import time
import weakref

import orvane as o

HOOKLOG = os.environ.get("HOOKLOG")
TPSOFTERR = 0x20000  # tpreturn flag: the caller's call fails with rcode as its error


def log(line):
    if HOOKLOG:
        with open(HOOKLOG, "a") as f:
            f.write(line + "\n")


def text(obj):
    return {"data": json.dumps(obj)}


def error_of(fn, *args):
    """What a call raises: "AtmiException <code>", the type name, or "ok"."""
    try:
        fn(*args)
        return "ok"
    except o.AtmiException as e:
        return "AtmiException %d" % e.code
    except Exception as e:  # noqa: BLE001 - the type is what the test checks
        return type(e).__name__ + " " + str(e)


class Counted:
    """A callable whose release at shutdown the server checks."""

    def __call__(self, server, args):
        return o.tpreturn(o.TPSUCCESS, 0, args.data)


class Server:
    NOTCALLABLE = 5
    kept = None

    def tpsvrinit(self, args):
        log("init " + json.dumps(args))
        mode = os.environ.get("INIT", "ok")
        if mode == "raise":
            raise RuntimeError("init went wrong")
        if mode == "badresult":
            return "not a number"
        for name in ("ECHO", "INFO", "KEPT", "FAIL", "RAISE", "BADREPLY", "NOREPLY",
                     "SOFTERR", "EXIT", "TPEXIT", "SLOW", "SPIN", "CALL", "FWD", "CHECKS", "UNADV", "AFTER",
                     "RESHAPE"):
            o.tpadvertise(name)
        o.tpadvertise("SHARED_A", "F", Server.f)
        o.tpadvertise("SHARED_B", "F", Server.g)
        o.tpadvertise("ECHOFN", "ECHOFN", Server.ECHO)
        o.tpadvertise("ALIAS", "ECHOFN", Server.ECHO)
        counted = Counted()
        self.counted = weakref.ref(counted)
        o.tpadvertise("COUNTED", "COUNTED", counted)
        return -1 if mode == "fail" else 0

    def tpsvrthrinit(self, args):
        log("thrinit %d" % threading.get_ident())
        return -1 if os.environ.get("THRINIT") == "fail" else 0

    def tpsvrthrdone(self):
        log("thrdone %d" % threading.get_ident())

    def tpsvrdone(self):
        log("done")
        if os.environ.get("DONE") == "raise":
            raise RuntimeError("done went wrong")

    def f(self, args):
        return o.tpreturn(o.TPSUCCESS, 0, text({"by": "f", "name": args.name}))

    def g(self, args):
        return o.tpreturn(o.TPSUCCESS, 0, text({"by": "g", "name": args.name}))

    def ECHO(self, args):
        return o.tpreturn(o.TPSUCCESS, 0, args.data)

    def INFO(self, args):
        Server.kept = args
        info = {
            "name": args.name, "fname": args.fname, "flags": args.flags, "cd": args.cd,
            "appkey": args.appkey, "cltid": type(args.cltid).__name__,
            "types": [type(args.name).__name__, type(args.fname).__name__],
            "data": sorted(args.data), "buftype": args.data.get("buftype"),
            "set_name": error_of(setattr, args, "name", "x"),
            "set_data": error_of(setattr, args, "data", {}),
            "set_other": error_of(setattr, args, "other", 1),
            "same_cltid": args.cltid is args.cltid, "weakref": error_of(weakref.ref, args),
            "repr": repr(args),
        }
        args.data["data"]["T_STRING_2_FLD"] = "changed in place"
        info["changed"] = args.data["data"]["T_STRING_2_FLD"]
        return o.tpreturn(o.TPSUCCESS, 0, text(info))

    def KEPT(self, args):
        k = Server.kept
        return o.tpreturn(o.TPSUCCESS, 0, text({
            "name": k.name, "fname": k.fname, "data": k.data,
            "cltid": type(k.cltid).__name__}))

    def FAIL(self, args):
        return o.tpreturn(o.TPFAIL, 7, args.data)

    def RAISE(self, args):
        raise ValueError("boom in RAISE")

    def BADREPLY(self, args):
        return o.tpreturn(o.TPSUCCESS, 0, {"buftype": "NO_SUCH_TYPE", "data": 1})

    def NOREPLY(self, args):
        return None

    def SOFTERR(self, args):
        return o.tpreturn(o.TPFAIL, o.TPEPERM, {}, TPSOFTERR)

    def EXIT(self, args):
        return o.tpreturn(o.TPEXIT, 0, args.data)

    def TPEXIT(self, args):
        o.tpexit()
        return o.tpreturn(o.TPSUCCESS, 0, args.data)

    def SLOW(self, args):
        time.sleep(args.data["data"]["T_DOUBLE_FLD"][0])
        args.data["data"]["T_LONG_2_FLD"] = threading.get_ident() % 1000000007
        return o.tpreturn(o.TPSUCCESS, 0, args.data)

    def SPIN(self, args):
        until = time.monotonic() + args.data["data"]["T_DOUBLE_FLD"][0]
        while time.monotonic() < until:
            pass
        args.data["data"]["T_LONG_2_FLD"] = threading.get_ident() % 1000000007
        return o.tpreturn(o.TPSUCCESS, 0, args.data)

    def CALL(self, args):
        to = args.data["data"]["T_STRING_2_FLD"][0]
        return o.tpreturn(o.TPSUCCESS, 0, o.tpcall(to, args.data)[2])

    def AFTER(self, args):
        o.tpreturn(o.TPSUCCESS, 0, args.data)
        then = args.data["data"]["T_STRING_2_FLD"][0]
        if then == "again":
            return o.tpreturn(o.TPSUCCESS, 0, {"data": {"T_STRING_FLD": "second"}})
        raise ValueError("raised after the answer")

    def RESHAPE(self, args):
        mode = args.data["data"]["T_STRING_2_FLD"][0]
        reply = args.data
        if mode == "grow":
            reply["data"]["T_LONG_2_FLD"] = list(range(300))
        elif mode == "new":
            reply = {"data": {"T_STRING_FLD": "new"}}
        elif mode == "string":
            reply = {"data": "as text"}
        elif mode == "badfield":
            reply = {"data": {"T_LONG_FLD": 1, "NO_SUCH_FIELD": 2}}
        return o.tpreturn(rval=o.TPSUCCESS, rcode=3, data=reply, flags=0)

    def FWD(self, args):
        to = args.data["data"]["T_STRING_2_FLD"][0]
        args.data["data"]["T_STRING_3_FLD"] = "via FWD"
        return o.tpforward(to, args.data)

    def UNADV(self, args):
        name = args.data["data"]["T_STRING_FLD"][0]
        return o.tpreturn(o.TPSUCCESS, 0, text(error_of(o.tpunadvertise, name)))

    def CHECKS(self, args):
        r = {
            "dup": error_of(o.tpadvertise, "ECHO", "OTHER", Server.f),
            "empty": error_of(o.tpadvertise, "", "F", Server.f),
            "toolong": error_of(o.tpadvertise, "S" * 31, "F", Server.f),
            "slash": error_of(o.tpadvertise, "A/B", "F", Server.f),
            "missing": error_of(o.tpadvertise, "NOSUCHMETHOD"),
            "notcallable": error_of(o.tpadvertise, "NOTCALLABLE"),
            "none": error_of(o.tpadvertise, None),
            "unadv_unknown": error_of(o.tpunadvertise, "NEVERADVERTISED"),
            "return_outside": "n/a",
        }
        # fill the table up to its limit, then one more
        extra = []
        limit = "ok"
        for i in range(60):
            res = error_of(o.tpadvertise, "X%02d" % i, "X", Server.f)
            if res != "ok":
                limit = res
                break
            extra.append("X%02d" % i)
        r["limit"] = limit
        r["advertised_before_limit"] = len(extra)
        for name in extra:
            o.tpunadvertise(name)
        return o.tpreturn(o.TPSUCCESS, 0, text(r))


def main():
    server = Server()
    try:
        o.tprun(server, sys.argv)
        log("tprun returned")
    except o.AtmiException as e:
        log("tprun raised %d" % e.code)
        # the reason and the cause, for the test to read in the output
        print("tprun raised: %s" % e, file=sys.stderr)
        print("tprun cause: %r" % (e.__cause__,), file=sys.stderr)
    log("after server_none " + error_of(o.tpadvertise, "ECHO"))
    gc.collect()
    log("after counted_released %s" % (server.counted() is None
                                        if hasattr(server, "counted") else "n/a"))
    # a TPSVCINFO kept beyond the run is still safe to read
    if Server.kept is not None:
        log("after kept " + json.dumps([Server.kept.name, Server.kept.data.get("buftype")]))


if __name__ == "__main__":
    main()
