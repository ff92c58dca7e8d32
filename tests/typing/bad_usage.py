"""Deliberate misuse of the module: mypy --strict must report an error on
every line that ends in an "E:" comment, whose text is part of the message,
and on no other line (tests/test_typing.py). Never run.
"""
from __future__ import annotations

import orvane
from orvane import TPSVCINFO

# wrong argument types
reply = orvane.tpcall("ECHO", {"data": "x"}, "TPNOBLOCK")  # E: Argument 3 to "tpcall" has incompatible type "str"
orvane.tpcall(b"ECHO", {"data": "x"})  # E: Argument 1 to "tpcall" has incompatible type "bytes"
orvane.tpcall("ECHO", "just text")  # E: Argument 2 to "tpcall" has incompatible type "str"
orvane.tpnotify("client-7", {"data": "x"})  # E: Argument 1 to "tpnotify" has incompatible type "str"
orvane.tpenqueue("QS", "Q", orvane.TPEVCTL(), {})  # E: Argument 3 to "tpenqueue" has incompatible type "TPEVCTL"
orvane.TPQCTL(corrid="c-1")  # E: Argument "corrid" to "TPQCTL" has incompatible type "str"
orvane.tpencrypt(42)  # E: No overload variant of "tpencrypt" matches argument type "int"
orvane.tpsetctxt("ctx")  # E: No overload variant of "tpsetctxt" matches argument type "str"

# missing arguments
orvane.tpacall("ECHO")  # E: Missing positional argument "idata" in call to "tpacall"
orvane.tpreturn(orvane.TPSUCCESS, {"data": "x"})  # E: Missing positional argument "data" in call to "tpreturn"

# misuse of record fields
reply.tperrno = 0  # E: Property "tperrno" defined in "TpReply" is read-only
urcode: str = reply.tpurcode  # E: Incompatible types in assignment (expression has type "int", variable has type "str")
reply.revent  # E: "TpReply" has no attribute "revent"
reply.data["dta"]  # E: TypedDict "BufferDict" has no key "dta"
orvane.tpdequeue("QS", "Q", orvane.TPQCTL())[0].diagnostic = 0  # E: Property "diagnostic" defined in "TPQCTL" is read-only
orvane.tpgetrply(1).cd.upper()  # E: "int" has no attribute "upper"

# results whose type follows the arguments
exported: bytes = orvane.tpexport({"data": "x"}, orvane.TPEX_STRING)  # E: (expression has type "str", variable has type "bytes")
plain: str = orvane.tpdecrypt(b"...")  # E: (expression has type "bytes", variable has type "str")
handle = orvane.tplogfplock()
orvane.tplogfpunlock(handle)  # E: Argument 1 to "tplogfpunlock" has incompatible type "OrvDebugHandle | None"


# callbacks of the wrong shape
def one_arg(args: TPSVCINFO) -> None: ...
def on_fd(fd: int, events: int, user: int) -> int:
    return fd


orvane.tpadvertise("SVC", "SVC", one_arg)  # E: Argument 3 to "tpadvertise" has incompatible type
orvane.tpsetunsol(lambda: None)  # E: Argument 1 to "tpsetunsol" has incompatible type
orvane.tpext_addpollerfd(3, 1, "not an int", on_fd)  # E: Argument 4 to "tpext_addpollerfd" has incompatible type
orvane.tpext_addperiodcb(5, lambda: None)  # E: Incompatible return value type (got "None", expected "int")
