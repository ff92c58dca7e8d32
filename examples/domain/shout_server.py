"""Shout server of the domain example: SHOUT answers a text in upper case.
orvqfwd calls it with each message of the automatic queue WORK."""
import sys

import orvane


class ShoutServer:
    def tpsvrinit(self, args):
        orvane.tpadvertise("SHOUT")
        return 0

    def SHOUT(self, args):
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": args.data["data"].upper() + "!"})


if __name__ == "__main__":
    orvane.tprun(ShoutServer(), sys.argv)
