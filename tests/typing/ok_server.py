"""A typed server, written as a user would from the README: it must pass
mypy --strict against the module's stubs, and it runs (tests/test_typing.py).

UPPER   STRING request: replies with the text in capitals.
TOTAL   UBF request: replies with the sum of T_LONG_FLD in T_LONG_2_FLD.
PING    notifies its caller, then replies with the request.
CHAT    conversation: echoes each word in capitals until "bye".
"""
from __future__ import annotations

import sys

import orvane
from orvane import TPSVCINFO


class Server:
    def tpsvrinit(self, args: list[str]) -> int:
        orvane.tpadvertise("UPPER", "UPPER", Server.UPPER)
        orvane.tpadvertise("TOTAL")
        orvane.tpadvertise("PING")
        orvane.tpadvertise("CHAT")
        orvane.tplog_info(f"typed server up: {orvane.orv_epoll_mode()}")
        return 0

    def tpsvrdone(self) -> None:
        orvane.userlog("typed server done")

    def UPPER(self, args: TPSVCINFO) -> None:
        text: str = args.data["data"]
        orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": text.upper()})

    def TOTAL(self, args: TPSVCINFO) -> None:
        values: list[int] = args.data["data"].get("T_LONG_FLD", [])
        reply = {"data": {"T_LONG_2_FLD": sum(values)}}
        orvane.tpreturn(orvane.TPSUCCESS, len(values), reply)

    def PING(self, args: TPSVCINFO) -> None:
        orvane.tpnotify(args.cltid, {"data": "pong"}, orvane.TPACK)
        orvane.tpreturn(orvane.TPSUCCESS, 0, args.data)

    def CHAT(self, args: TPSVCINFO) -> None:
        while True:
            _, _, revent, data = orvane.tprecv(args.cd)
            word: str = data["data"]
            if word == "bye":
                orvane.tpreturn(orvane.TPSUCCESS, 0, {"data": "done"})
                return
            orvane.tpsend(args.cd, {"data": word.upper()}, orvane.TPRECVONLY)


if __name__ == "__main__":
    orvane.tprun(Server(), sys.argv)
