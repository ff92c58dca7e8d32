"""Test server: FWD adds T_STRING_2_FLD "forwarded" to a UBF request and
forwards it to the service named by FORWARD_TO (default ECHO), which then
answers the original caller directly. SERVICE renames FWD, so that calls can
be passed on more than once.
"""
import os
import sys

import orvane


class Server:
    def tpsvrinit(self, args):
        orvane.tpadvertise(os.environ.get("SERVICE", "FWD"), "FWD", Server.FWD)
        return 0

    def FWD(self, args):
        args.data["data"]["T_STRING_2_FLD"] = "forwarded"
        return orvane.tpforward(os.environ.get("FORWARD_TO", "ECHO"), args.data)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
