"""Benchmark server for dispatch threads: COMPUTE works in Python for about
0.2 ms, SLEEP waits 1 ms; both echo the request. Run with ORV_THREADS=N."""
import sys
import time

import orvane


class Server:
    def tpsvrinit(self, args):
        orvane.tpadvertise("COMPUTE", "COMPUTE", Server.COMPUTE)
        orvane.tpadvertise("SLEEP", "SLEEP", Server.SLEEP)
        return 0

    def COMPUTE(self, args):
        acc = 0
        for i in range(4000):
            acc += i * i
        args.data["data"]["T_LONG_2_FLD"] = acc
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)

    def SLEEP(self, args):
        time.sleep(0.001)
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
