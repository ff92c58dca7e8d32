"""Test server that can run out of descriptors on purpose.

ECHO  replies with the request unchanged.
HOLD  opens /dev/null until the process has no descriptor left, and keeps
      them (the soft limit is lowered to 256 at start, so that is quick).
FREE  closes what HOLD opened.
"""
import os
import resource
import sys

import orvane

held = []


class Server:
    def tpsvrinit(self, args):
        orvane.tpadvertise("ECHO")
        orvane.tpadvertise("HOLD")
        orvane.tpadvertise("FREE")
        return 0

    def ECHO(self, args):
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)

    def HOLD(self, args):
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        return orvane.tpreturn(orvane.TPSUCCESS, len(held), args.data)

    def FREE(self, args):
        while held:
            os.close(held.pop())
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)


if __name__ == "__main__":
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
    orvane.tprun(Server(), sys.argv)
