"""Test server: subscribes to events and counts what it is sent.

Environment:
  SUBS        JSON list of [eventexpr, filter, service, ctl flags]: subscribed
              in tpsvrinit (filter may be null).
  COUNT_FILE  when set, SINK-like services append one line per delivery:
              "<service> <T_LONG_FLD of the event or -1>".
Services:
  SINK1, SINK2, SINK3   take the event (TPSUCCESS) and count it.
  FAIL                  counts it, then answers TPFAIL.
  SLOW                  sleeps a second, then takes it.
  COUNT                 T_LONG_FLD: deliveries to the service named in
                        T_STRING_FLD so far; also as COUNT<pid>, to ask this
                        server in particular.
  SUBCTL                T_LONG_2_FLD 0: tpsubscribe(T_STRING_FLD,
                        T_STRING_2_FLD or None, TPEVCTL(T_LONG_FLD,
                        T_STRING_3_FLD)), the id in T_LONG_3_FLD;
                        1: tpunsubscribe(T_LONG_3_FLD). A refusal answers
                        TPFAIL with the error number as user code.
"""
import collections
import json
import os
import sys
import time

import orvane

COUNTS = collections.Counter()
COUNT_FILE = os.environ.get("COUNT_FILE")
OUT = open(COUNT_FILE, "a", buffering=1) if COUNT_FILE else None


def first(data, field, default=None):
    values = data.get(field) if isinstance(data, dict) else None
    return values[0] if values else default


def count(args):
    COUNTS[args.name] += 1
    if OUT:
        OUT.write("%s %d\n" % (args.name, first(args.data.get("data"), "T_LONG_FLD", -1)))


class Server:
    def tpsvrinit(self, args):
        # subscribed first: whoever sees the services sees the subscriptions
        for expr, flt, svc, flags in json.loads(os.environ.get("SUBS", "[]")):
            orvane.tpsubscribe(expr, flt, orvane.TPEVCTL(flags, svc))
        for name in ("SINK1", "SINK2", "SINK3"):
            orvane.tpadvertise(name, "SINK", Server.SINK)
        for name in ("FAIL", "SLOW", "COUNT", "SUBCTL"):
            orvane.tpadvertise(name)
        orvane.tpadvertise("COUNT%d" % os.getpid(), "COUNT", Server.COUNT)
        return 0

    def SINK(self, args):
        count(args)
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)

    def FAIL(self, args):
        count(args)
        return orvane.tpreturn(orvane.TPFAIL, 0, args.data)

    def SLOW(self, args):
        time.sleep(1)
        count(args)
        return orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)

    def COUNT(self, args):
        n = COUNTS[first(args.data["data"], "T_STRING_FLD")]
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": {"T_LONG_FLD": n}})

    def SUBCTL(self, args):
        d = args.data["data"]
        try:
            if first(d, "T_LONG_2_FLD", 0) == 0:
                ctl = orvane.TPEVCTL(first(d, "T_LONG_FLD", 0), first(d, "T_STRING_3_FLD"))
                rc = orvane.tpsubscribe(first(d, "T_STRING_FLD"), first(d, "T_STRING_2_FLD"), ctl)
            else:
                rc = orvane.tpunsubscribe(first(d, "T_LONG_3_FLD"))
        except orvane.AtmiException as e:
            return orvane.tpreturn(orvane.TPFAIL, e.code, args.data)
        return orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": {"T_LONG_3_FLD": rc}})


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
