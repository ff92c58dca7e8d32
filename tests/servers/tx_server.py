"""Test server: services that work inside their caller's transaction.

Requests are STRING "SPACE QUEUE TEXT".
TXPUT   enqueues TEXT in SPACE/QUEUE, replies "lev=<tpgetlev()>"
TXMOVE  dequeues one message from SPACE/QUEUE, enqueues it in SPACE/TEXT
        (TEXT names the target queue), replies its text
TXFAIL  enqueues TEXT, then ends with TPFAIL
TXDIE   enqueues TEXT, then the process dies (SIGKILL) inside the service
TXOWN   tries to end the caller's transaction itself, replies the error code
TXTALK  conversational ("SPACE QUEUE TEXT MODE", connect with TPRECVONLY):
        enqueues TEXT in SPACE/QUEUE, then by MODE: "succ" returns TPSUCCESS
        "lev=<tpgetlev()>", "fail" returns TPFAIL, "die" kills its process,
        "listen" receives until an event, records it for TXEVENT and returns
        TPSUCCESS
TXEVENT the events that "listen" conversations saw, as "ev ev ..."
"""
import os
import signal
import sys

import orvane
from orvane import TPQCTL


def parse(args):
    space, queue, text = args.data["data"].split(" ", 2)
    return space, queue, text


class Server:
    def tpsvrinit(self, args):
        for name in ("TXPUT", "TXMOVE", "TXFAIL", "TXDIE", "TXOWN", "TXTALK", "TXEVENT"):
            orvane.tpadvertise(name, name, getattr(Server, name))
        return 0

    def TXPUT(self, args):
        space, queue, text = parse(args)
        orvane.tpenqueue(space, queue, TPQCTL(), {"data": text})
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": f"lev={int(orvane.tpgetlev())}"})

    def TXMOVE(self, args):
        space, queue, target = parse(args)
        _, buf = orvane.tpdequeue(space, queue, TPQCTL())
        orvane.tpenqueue(space, target, TPQCTL(), buf)
        return orvane.tpreturn(orvane.TPSUCCESS, 0, buf)

    def TXFAIL(self, args):
        space, queue, text = parse(args)
        orvane.tpenqueue(space, queue, TPQCTL(), {"data": text})
        return orvane.tpreturn(orvane.TPFAIL, 0, args.data)

    def TXDIE(self, args):
        space, queue, text = parse(args)
        orvane.tpenqueue(space, queue, TPQCTL(), {"data": text})
        os.kill(os.getpid(), signal.SIGKILL)

    def TXOWN(self, args):
        try:
            orvane.tpcommit()
            code = 0
        except orvane.AtmiException as e:
            code = e.code
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": str(code)})

    events = []

    def TXTALK(self, args):
        space, queue, rest = parse(args)
        text, mode = rest.split(" ")
        orvane.tpenqueue(space, queue, TPQCTL(), {"data": text})
        if mode == "die":
            os.kill(os.getpid(), signal.SIGKILL)
        if mode == "listen":
            # hands control over, then waits for whatever ends the conversation
            orvane.tpsend(args.cd, {"data": "ready"}, orvane.TPRECVONLY)
            while True:
                r = orvane.tprecv(args.cd)
                if r.revent:
                    Server.events.append(r.revent)
                    # success: only the originator's side decides the outcome here
                    return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": ""})
        rval = orvane.TPSUCCESS if mode == "succ" else orvane.TPFAIL
        return orvane.tpreturn(rval, 0, {"data": f"lev={int(orvane.tpgetlev())}"})

    def TXEVENT(self, args):
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": " ".join(map(str, Server.events))})


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
