"""Test server: conversational services.

TALK     what it does is named by T_STRING_FLD of the connect buffer:
         "succ"/"fail"  send one message ("hello", T_LONG_FLD = the service's
                        TPSVCINFO.flags, T_LONG_2_FLD = its cd), then
                        tpreturn TPSUCCESS rcode 7 / TPFAIL rcode 8 with
                        {"T_STRING_FLD": "bye"}
         "raise"        raise an exception (after taking control, if given)
         "noreturn"     return without tpreturn
         "forward"      tpforward to ECHO
         "discon"       tpdiscon its side
         "nocontrol"    tpreturn TPSUCCESS at once (the caller holds control)
         "hold"         keep control for T_DOUBLE_FLD seconds, then return
         "listen"       tprecv until an event, record it, tpreturn
PING     ping-pong: every message received with control is sent back with
         T_LONG_2_FLD = the turns of this conversation so far and control
         handed back; "bye" in T_STRING_FLD ends it with TPSUCCESS, rcode =
         the turns.
STREAM   bursts: takes messages until control comes with one, then sends
         them all back in order, each with T_LONG_2_FLD = how many it has
         sent back in this conversation, control with the last; a burst
         ending in "bye" ends it with TPSUCCESS, rcode = that count.
EVENTS   (a plain service) the events that "listen" conversations saw, as
         T_LONG_FLD occurrences, oldest first.
ECHO     (a plain service) replies with the request.
"""
import sys
import time

import orvane as o


class Server:
    events = []

    def tpsvrinit(self, args):
        for name in ("TALK", "PING", "STREAM", "EVENTS", "ECHO"):
            o.tpadvertise(name)
        return 0

    def ECHO(self, args):
        return o.tpreturn(o.TPSUCCESS, 0, args.data)

    def EVENTS(self, args):
        return o.tpreturn(o.TPSUCCESS, 0, {"data": {"T_LONG_FLD": list(Server.events)}})

    def TALK(self, args):
        what = args.data["data"]["T_STRING_FLD"][0]
        cd = args.cd
        if what in ("succ", "fail"):
            o.tpsend(cd, {"data": {"T_STRING_FLD": "hello", "T_LONG_FLD": args.flags,
                                   "T_LONG_2_FLD": cd}})
            rval, rcode = (o.TPSUCCESS, 7) if what == "succ" else (o.TPFAIL, 8)
            return o.tpreturn(rval, rcode, {"data": {"T_STRING_FLD": "bye"}})
        if what == "raise":
            raise RuntimeError("conversation service fails on purpose")
        if what == "noreturn":
            return None
        if what == "forward":
            return o.tpforward("ECHO", args.data)
        if what == "discon":
            o.tpdiscon(cd)
            return o.tpreturn(o.TPSUCCESS, 0, {})
        if what == "nocontrol":
            return o.tpreturn(o.TPSUCCESS, 0, {})
        if what == "hold":
            time.sleep(args.data["data"]["T_DOUBLE_FLD"][0])
            return o.tpreturn(o.TPSUCCESS, 0, {})
        if what == "listen":
            while True:
                _, _, revent, _ = o.tprecv(cd)
                if revent:
                    Server.events.append(revent)
                    return o.tpreturn(o.TPSUCCESS, 0, {})
        raise ValueError("unknown TALK command %r" % what)

    def PING(self, args):
        cd = args.cd
        turns = 0
        while True:
            # attributes, not unpacking: the index protocol ends each
            # unpacking with an IndexError, which costs a turn dearly
            r = o.tprecv(cd)
            revent, data = r.revent, r.data
            if revent != o.TPEV_SENDONLY:
                return o.tpreturn(o.TPFAIL, revent, {})
            turns += 1
            fields = data["data"]
            if fields.get("T_STRING_FLD") == ["bye"]:
                return o.tpreturn(o.TPSUCCESS, turns, {"data": {"T_STRING_FLD": "done"}})
            fields["T_LONG_2_FLD"] = turns
            o.tpsend(cd, data, o.TPRECVONLY)

    def STREAM(self, args):
        cd = args.cd
        total = 0
        while True:
            burst = []
            while True:
                _, _, revent, data = o.tprecv(cd)
                burst.append(data)
                if revent == o.TPEV_SENDONLY:
                    break
                if revent:
                    return o.tpreturn(o.TPFAIL, revent, {})
            if burst[-1]["data"].get("T_STRING_FLD") == ["bye"]:
                return o.tpreturn(o.TPSUCCESS, total, {"data": {"T_STRING_FLD": "done"}})
            for j, data in enumerate(burst):
                total += 1
                data["data"]["T_LONG_2_FLD"] = total
                o.tpsend(cd, data, o.TPRECVONLY if j == len(burst) - 1 else 0)


if __name__ == "__main__":
    o.tprun(Server(), sys.argv)
