"""Demo server: three services a client can call.

  GREET    UBF {"NAME": "..."} -> {"GREETING": "Hello, ...!", "COUNT": n}
  TOUPPER  a text message in upper case
  SUM      UBF {"AMOUNT": [..]} -> {"TOTAL": sum}; TPFAIL when there is nothing to add

Run it with ORV_FLDTBLDIR/ORV_FIELDTBLS naming demo.fd (demo.py does that);
stop it with SIGTERM, Ctrl-C or `orvadmin stop demo_server`.
"""
import sys

import orvane


class DemoServer:
    def tpsvrinit(self, args):
        self.greetings = 0
        orvane.tpadvertise("GREET")
        orvane.tpadvertise("TOUPPER")
        orvane.tpadvertise("SUM")
        orvane.userlog("demo server up")
        return 0

    def tpsvrdone(self):
        orvane.userlog("demo server down after %d greetings" % self.greetings)

    def GREET(self, args):
        self.greetings += 1
        name = args.data["data"].get("NAME", ["stranger"])[0]
        reply = {"data": {"GREETING": "Hello, %s!" % name, "COUNT": self.greetings}}
        return orvane.tpreturn(orvane.TPSUCCESS, 0, reply)

    def TOUPPER(self, args):
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": args.data["data"].upper()})

    def SUM(self, args):
        amounts = args.data["data"].get("AMOUNT", [])
        if not amounts:
            # the caller gets TPESVCFAIL with this reply and user code 1
            return orvane.tpreturn(orvane.TPFAIL, 1, {"data": {"TOTAL": 0.0}})
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": {"TOTAL": sum(amounts)}})


if __name__ == "__main__":
    orvane.tprun(DemoServer(), sys.argv)
