"""Test server: a service that takes its time.

SLOW sleeps T_DOUBLE_FLD seconds (0 when absent), then replies with the
request, so a caller can tell one reply from another by a tag it put in the
request, plus T_LONG_2_FLD: how many requests this server has run so far.
"""
import sys
import time

import orvane


class Server:
    served = 0

    def tpsvrinit(self, args):
        orvane.tpadvertise("SLOW")
        return 0

    def SLOW(self, args):
        delay = args.data.get("data", {}).get("T_DOUBLE_FLD", [0.0])[0]
        time.sleep(delay)
        Server.served += 1
        args.data["data"]["T_LONG_2_FLD"] = Server.served
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
