"""A typed client of ok_server.py, written as a user would from the README:
it must pass mypy --strict against the module's stubs, and it runs
(tests/test_typing.py); it exits 0 when every answer was right.
"""
from __future__ import annotations

import pickle
import sys
from typing import TYPE_CHECKING

import orvane
from orvane import TPQCTL, AtmiException, QmException

if TYPE_CHECKING:
    from orvane import BufferDict

notes: list[str] = []


def on_notice(buf: BufferDict) -> None:
    notes.append(buf["data"])


def main() -> int:
    # records: attributes, unpacking, indexing, equality, pickling
    reply = orvane.tpcall("UPPER", {"data": "hello"})
    assert reply.tperrno == 0 and reply.cd == -1
    tperrno, tpurcode, data = reply
    assert data["buftype"] == "STRING" and data["data"] == "HELLO"
    assert reply[2] == reply.data and pickle.loads(pickle.dumps(reply)) == reply

    cd = orvane.tpacall("TOTAL", {"data": {"T_LONG_FLD": [1, 2, 3]}})
    got = orvane.tpgetrply(cd)
    assert got.cd == cd and got.tpurcode == 3
    total: int = got.data["data"]["T_LONG_2_FLD"][0]
    assert total == 6

    # a reply goes back out unchanged
    again = orvane.tpcall("UPPER", orvane.tpcall("UPPER", {"data": "x"}).data)
    assert again.data["data"] == "X"

    orvane.tpsetunsol(on_notice)
    orvane.tpcall("PING", {})
    assert notes == ["pong"], notes

    conv = orvane.tpconnect("CHAT", {}, orvane.TPSENDONLY)
    sent = orvane.tpsend(conv, {"data": "hi"}, orvane.TPRECVONLY)
    assert sent.revent == 0
    answer = orvane.tprecv(conv)
    assert answer.data["data"] == "HI" and answer.revent == orvane.TPEV_SENDONLY
    orvane.tpsend(conv, {"data": "bye"}, orvane.TPRECVONLY)
    assert orvane.tprecv(conv).revent == orvane.TPEV_SVCSUCC

    try:
        orvane.tpcall("NOSUCHSVC", {"data": "x"})
        return 1
    except AtmiException as e:
        assert e.code == orvane.TPENOENT and "NOSUCHSVC" in str(e)

    # overloads: the result type follows the argument
    binary: bytes = orvane.tpexport({"data": "exported"})
    text: str = orvane.tpexport({"data": "exported"}, orvane.TPEX_STRING)
    assert orvane.tpimport(binary)["data"] == orvane.tpimport(text, orvane.TPEX_STRING)["data"]
    secret: str = orvane.tpencrypt("card")
    assert orvane.tpdecrypt(secret) == "card"
    assert orvane.tpdecrypt(orvane.tpencrypt(b"\x00\x01")) == b"\x00\x01"

    ctl = orvane.tpenqueue("TYPED", "Q1", TPQCTL(corrid=b"c-1", flags=orvane.TPQCORRID), {"data": "queued"})
    assert len(ctl.msgid) == 32
    ctl, buf = orvane.tpdequeue("TYPED", "Q1", TPQCTL())
    assert buf["data"] == "queued"
    try:
        orvane.tpdequeue("TYPED", "Q1", TPQCTL())
    except QmException as e:
        assert e.code == orvane.QMENOMSG

    ret, ctx = orvane.tpgetctxt()
    orvane.tpsetctxt(None)
    orvane.tpsetctxt(ctx)
    assert orvane.Bfname(orvane.Bfldid("T_LONG_FLD")) == "T_LONG_FLD"
    assert orvane.Bboolev({"data": {"T_LONG_FLD": 5}}, "T_LONG_FLD > 4")
    handle = orvane.tplogfplock()
    if handle is not None:
        orvane.tplogfpunlock(handle)
    orvane.tpterm()
    return 0


if __name__ == "__main__":
    sys.exit(main())
