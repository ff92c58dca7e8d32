"""Test server for booted domains.

SERVICES (comma-separated) names its services; each replies with the
request plus this process's pid in T_LONG_2_FLD and REPLY_TAG, when set, in
T_STRING_2_FLD (so a test sees which configuration served); when the
request has T_STRING_FLD and CALLS_FILE is set, it appends that id to
CALLS_FILE first (so a test can see that no request ran twice). With
FAIL_INIT set, tpsvrinit fails on every start; INIT_DELAY (seconds) makes it
slow to start. A service called with
T_LONG_FLD = -1 calls tpexit, with -2 it raises.
"""
import os
import sys
import time

import orvane


class Server:
    def tpsvrinit(self, args):
        time.sleep(float(os.environ.get("INIT_DELAY", "0")))
        if os.environ.get("FAIL_INIT"):
            return -1
        for name in os.environ.get("SERVICES", "DOMSVC").split(","):
            orvane.tpadvertise(name, "SERVE", Server.SERVE)
        return 0

    def SERVE(self, args):
        data = args.data["data"]
        calls = os.environ.get("CALLS_FILE")
        if calls and "T_STRING_FLD" in data:
            with open(calls, "a") as f:
                f.write(data["T_STRING_FLD"][0] + "\n")
        if data.get("T_LONG_FLD", [0])[0] == -1:
            orvane.tpexit()
        if data.get("T_LONG_FLD", [0])[0] == -2:
            raise RuntimeError("broken on purpose")
        data["T_LONG_2_FLD"] = os.getpid()
        if "REPLY_TAG" in os.environ:
            data["T_STRING_2_FLD"] = os.environ["REPLY_TAG"]
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
