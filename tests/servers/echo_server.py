"""Test server: echoes requests back.

ECHO      replies with the request unchanged (any buffer type).
ECHOPID   replies with the request plus this process's pid in T_LONG_2_FLD
          (UBF requests), so a caller can tell the providers apart.
The environment variables SERVICES (comma-separated echo services) and
PIDSERVICE rename them, so that several kinds of echo server can share a
domain.
"""
import os
import sys

import orvane


class Server:
    def tpsvrinit(self, args):
        for name in os.environ.get("SERVICES", "ECHO").split(","):
            orvane.tpadvertise(name, "ECHO", Server.ECHO)
        orvane.tpadvertise(os.environ.get("PIDSERVICE", "ECHOPID"), "ECHOPID", Server.ECHOPID)
        return 0

    def ECHO(self, args):
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)

    def ECHOPID(self, args):
        args.data["data"]["T_LONG_2_FLD"] = os.getpid()
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
