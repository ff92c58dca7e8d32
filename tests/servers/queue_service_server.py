"""Test server: services that automatic queues drive.

QUPPER  replies with the STRING request in upper case
QFAIL   always fails (TPFAIL)
QSLOW   waits SLOW_SECS (default 2) seconds, then answers like QUPPER
QNOTE   enqueues the request in NOTES_SPACE/NOTES (inside its caller's
        transaction when it has one), then answers like QUPPER
QDIE    like QNOTE, but the first call (while DIE_FILE does not exist)
        creates DIE_FILE and kills its own process after the enqueue
Every call appends "<service> <request>" to the file CALLS_FILE, so a test
can count how often each message reached a service.
"""
import os
import signal
import sys
import time

import orvane
from orvane import TPQCTL


def note(svc, data):
    with open(os.environ["CALLS_FILE"], "a") as f:
        f.write(f"{svc} {data}\n")


class Server:
    def tpsvrinit(self, args):
        for name in ("QUPPER", "QFAIL", "QSLOW", "QNOTE", "QDIE"):
            orvane.tpadvertise(name, name, getattr(Server, name))
        return 0

    def QUPPER(self, args):
        note("QUPPER", args.data["data"])
        return orvane.tpreturn(orvane.TPSUCCESS, 7, {"data": args.data["data"].upper()})

    def QFAIL(self, args):
        note("QFAIL", args.data["data"])
        return orvane.tpreturn(orvane.TPFAIL, 0, args.data)

    def QSLOW(self, args):
        note("QSLOW", args.data["data"])
        time.sleep(float(os.environ.get("SLOW_SECS", "2")))
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": args.data["data"].upper()})

    def QNOTE(self, args):
        note("QNOTE", args.data["data"])
        orvane.tpenqueue(os.environ["NOTES_SPACE"], "NOTES", TPQCTL(), args.data)
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": args.data["data"].upper()})

    def QDIE(self, args):
        note("QDIE", args.data["data"])
        orvane.tpenqueue(os.environ["NOTES_SPACE"], "NOTES", TPQCTL(), args.data)
        if not os.path.exists(os.environ["DIE_FILE"]):
            open(os.environ["DIE_FILE"], "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": args.data["data"].upper()})


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
