"""Test server: deferred replies.

With ROLE=finisher it advertises only FINISH, which restores the context
that came in T_CARRAY_FLD and answers that request with the rest of its
buffer plus this process's pid in T_LONG_2_FLD (T_SHORT_FLD 1: forwards it
to ECHO instead). Otherwise:

DEFERT    captures its request's context; a worker thread of this server
          restores it and answers with the request plus the pid in
          T_LONG_2_FLD, after T_DOUBLE_FLD seconds (T_SHORT_FLD 1: forwards
          it to ECHO instead)
DEFERP    captures its context and hands it to FINISH in another server
DEFERNONE captures its context and never answers
BADCTX    answers with the codes that restoring bad contexts raised, in
          T_LONG_FLD: garbage, a cut context, an edited one, an empty one
LATE      the code of restoring BADCTX's own context after it was answered
ECHO      replies with the request and the pid in T_LONG_2_FLD
"""
import os
import queue
import sys
import threading
import time

import orvane as o


def code_of(fn, *args):
    try:
        fn(*args)
        return 0
    except o.AtmiException as e:
        return e.code


class Server:
    work = queue.Queue()
    late = []

    def tpsvrinit(self, args):
        if os.environ.get("ROLE") == "finisher":
            o.tpadvertise("FINISH")
            return 0
        for name in ("DEFERT", "DEFERP", "DEFERNONE", "BADCTX", "LATE", "ECHO"):
            o.tpadvertise(name)
        threading.Thread(target=Server.worker, daemon=True).start()
        return 0

    @staticmethod
    def answer(ctx, data):
        o.tpsrvsetctxdata(ctx)
        fields = data["data"]
        if fields.get("T_SHORT_FLD") == [1]:
            return o.tpforward("ECHO", data)
        fields["T_LONG_2_FLD"] = os.getpid()
        return o.tpreturn(o.TPSUCCESS, 0, data)

    @staticmethod
    def worker():
        while True:
            ctx, data = Server.work.get()
            time.sleep(data["data"].get("T_DOUBLE_FLD", [0.0])[0])
            try:
                Server.answer(ctx, data)
            except o.AtmiException as e:
                Server.late.append(e.code)

    def ECHO(self, args):
        args.data["data"]["T_LONG_2_FLD"] = os.getpid()
        return o.tpreturn(o.TPSUCCESS, 0, args.data)

    def DEFERT(self, args):
        Server.work.put((o.tpsrvgetctxdata(), args.data))
        return o.tpcontinue()

    def DEFERP(self, args):
        ctx = o.tpsrvgetctxdata()
        args.data["data"]["T_CARRAY_FLD"] = ctx.pyctxt
        o.tpacall("FINISH", args.data, o.TPNOREPLY)
        return o.tpcontinue()

    def FINISH(self, args):
        fields = args.data["data"]
        ctx = o.PyTpSrvCtxtData(fields.pop("T_CARRAY_FLD")[0])
        Server.answer(ctx, args.data)
        return o.tpreturn(o.TPSUCCESS, 0, {})  # its own request (TPNOREPLY)

    def DEFERNONE(self, args):
        o.tpsrvgetctxdata()
        return o.tpcontinue()

    def BADCTX(self, args):
        own = o.tpsrvgetctxdata()
        raw = own.pyctxt
        edited = raw.replace(b"svc=BADCTX", b"svc=../../x")
        codes = [code_of(o.tpsrvsetctxdata, o.PyTpSrvCtxtData(b))
                 for b in (b"garbage\x00", raw[:len(raw) // 2], edited, b"")]
        o.tpsrvsetctxdata(own)
        o.tpreturn(o.TPSUCCESS, 0, {"data": {"T_LONG_FLD": codes}})
        # answered: the same context names no open request any more
        Server.late.append(code_of(o.tpsrvsetctxdata, own))
        return o.tpcontinue()

    def LATE(self, args):
        return o.tpreturn(o.TPSUCCESS, 0, {"data": {"T_LONG_FLD": list(Server.late) or [-1]}})


if __name__ == "__main__":
    o.tprun(Server(), sys.argv)
