"""Test server: sends unsolicited messages.

NOTIFY    notifies the caller: T_STRING_FLD is the text, T_LONG_FLD the
          tpnotify flags, T_LONG_2_FLD how many messages (default 1),
          T_LONG_3_FLD a block time in seconds for each (0: the default).
REGISTER  remembers the caller's CLIENTID under the name in T_STRING_FLD.
NOTIFYTO  notifies the client registered as T_STRING_2_FLD, like NOTIFY.
BCAST     tpbroadcast(T_STRING_2_FLD, None, T_STRING_3_FLD, ...) with the
          text T_STRING_FLD and flags T_LONG_FLD (an absent name is None).
A service whose send fails answers TPFAIL with the error number as user code.
"""
import sys

import orvane

CLIENTS = {}


def first(data, field, default=None):
    values = data.get(field)
    return values[0] if values else default


def send(cltid, data):
    text = first(data, "T_STRING_FLD", "")
    flags = first(data, "T_LONG_FLD", 0)
    block = first(data, "T_LONG_3_FLD", 0)
    for i in range(first(data, "T_LONG_2_FLD", 1)):
        if block:
            orvane.tpsblktime(block, orvane.TPBLK_NEXT)
        orvane.tpnotify(cltid, {"data": {"T_STRING_FLD": text, "T_LONG_FLD": i}}, flags)


class Server:
    def tpsvrinit(self, args):
        for name in ("NOTIFY", "REGISTER", "NOTIFYTO", "BCAST"):
            orvane.tpadvertise(name)
        return 0

    def answer(self, fn, args):
        try:
            fn()
        except orvane.AtmiException as e:
            return orvane.tpreturn(orvane.TPFAIL, e.code, args.data)
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)

    def NOTIFY(self, args):
        return self.answer(lambda: send(args.cltid, args.data["data"]), args)

    def REGISTER(self, args):
        CLIENTS[first(args.data["data"], "T_STRING_FLD")] = args.cltid
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)

    def NOTIFYTO(self, args):
        data = args.data["data"]
        return self.answer(lambda: send(CLIENTS[first(data, "T_STRING_2_FLD")], data), args)

    def BCAST(self, args):
        data = args.data["data"]
        return self.answer(lambda: orvane.tpbroadcast(
            first(data, "T_STRING_2_FLD"), None, first(data, "T_STRING_3_FLD"),
            {"data": {"T_STRING_FLD": first(data, "T_STRING_FLD", "")}},
            first(data, "T_LONG_FLD", 0)), args)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
