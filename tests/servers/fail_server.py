"""Test server: services that end badly.

FAIL      TPFAIL with user code T_LONG_FLD and a reply buffer of its own
RAISE     raises a Python exception (the caller gets TPESVCERR)
NOREPLY   returns without replying (the caller gets TPESVCERR)
EXIT      TPEXIT: a failed reply, then the server process ends
"""
import sys

import orvane


class Server:
    def tpsvrinit(self, args):
        for name in ("FAIL", "RAISE", "NOREPLY", "EXIT"):
            orvane.tpadvertise(name)
        return 0

    def FAIL(self, args):
        code = args.data.get("data", {}).get("T_LONG_FLD", [0])[0]
        return orvane.tpreturn(orvane.TPFAIL, code,
                               {"data": {"T_STRING_FLD": "failed as asked"}})

    def RAISE(self, args):
        raise RuntimeError("service failed on purpose")

    def NOREPLY(self, args):
        return None

    def EXIT(self, args):
        return orvane.tpreturn(orvane.TPEXIT, 0, {"data": {"T_STRING_FLD": "exiting"}})


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
