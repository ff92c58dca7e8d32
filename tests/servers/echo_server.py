"""Test server: echoes requests back.

ECHO      replies with the request unchanged (any buffer type).
ECHOPID   replies with the request plus this process's pid in T_LONG_2_FLD
          (UBF requests), so a caller can tell the providers apart.
The environment variable SERVICES (comma-separated) renames or adds echo
services; ECHOPID is always advertised.
"""
import os
import sys

import orvane


class Server:
    def tpsvrinit(self, args):
        for name in os.environ.get("SERVICES", "ECHO").split(","):
            orvane.tpadvertise(name, "ECHO", Server.ECHO)
        orvane.tpadvertise("ECHOPID")
        return 0

    def ECHO(self, args):
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)

    def ECHOPID(self, args):
        args.data["data"]["T_LONG_2_FLD"] = os.getpid()
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
