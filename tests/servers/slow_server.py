"""Test server: a service that takes its time.

SLOW sleeps T_DOUBLE_FLD seconds (0 when absent), then replies with the
request unchanged, so a caller can tell one reply from another by a tag it
put in the request.
"""
import sys
import time

import orvane


class Server:
    def tpsvrinit(self, args):
        orvane.tpadvertise("SLOW")
        return 0

    def SLOW(self, args):
        delay = args.data.get("data", {}).get("T_DOUBLE_FLD", [0.0])[0]
        time.sleep(delay)
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
