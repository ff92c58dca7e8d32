"""Test server: answers with its request's payload in ways other than an
echo of the request dictionary, for callers that check a reply made of a
large request's own text or bytes.

RETYPE    replies with the payload as a STRING buffer, whatever came in.
NEWCOPY   replies with an equal but new object of the payload.
PASSON    sends the payload to ECHO (another server), checks what came
          back, then replies with the request dictionary.
ADDINFO   replies with the payload and call info of its own.
"""
import sys

import orvane


class Server:
    def tpsvrinit(self, args):
        for name in ("RETYPE", "NEWCOPY", "PASSON", "ADDINFO"):
            orvane.tpadvertise(name, name, getattr(Server, name))
        return 0

    def RETYPE(self, args):
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"buftype": "STRING", "data": args.data["data"]})

    def NEWCOPY(self, args):
        data = args.data["data"]
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": (data + data[:1])[:-1]})

    def PASSON(self, args):
        back = orvane.tpcall("ECHO", args.data).data
        ok = back["data"] == args.data["data"]
        return orvane.tpreturn(orvane.TPSUCCESS if ok else orvane.TPFAIL, 0, args.data)

    def ADDINFO(self, args):
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": args.data["data"],
                                                      "callinfo": {"T_STRING_FLD": ["added"]}})


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
