"""Test server: counts what it runs.

TALLY   appends T_STRING_FLD of the request (a caller's tag) as one line to
        the file TALLY_FILE names, then replies with the request, so a test
        can tell how often each request ran.
"""
import os
import sys

import orvane

OUT = open(os.environ["TALLY_FILE"], "a", buffering=1)


class Server:
    def tpsvrinit(self, args):
        orvane.tpadvertise("TALLY")
        return 0

    def TALLY(self, args):
        OUT.write(args.data["data"]["T_STRING_FLD"][0] + "\n")
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
