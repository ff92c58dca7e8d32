# Type stubs of the orvane extension module, installed beside it as a
# stub-only package so that editors and checkers see precise signatures.
# Names that exist only here (BufferDict and the private aliases) are for
# annotations: import them under `if TYPE_CHECKING:`.
from collections.abc import Callable, Iterator, Sequence
from typing import Any, ClassVar, Protocol, TypeVar, final, overload, type_check_only

from typing_extensions import Final, Literal, TypeAlias, TypedDict, disjoint_base

# ---- buffer dictionaries ------------------------------------------------------

@type_check_only
class BufferDict(TypedDict, total=False):
    """A typed buffer as the module hands it over and takes it back.

    Received buffers always hold "buftype"; "subtype" only for a non-empty
    subtype, "data" except for NULL buffers, "callinfo" when one is attached.
    "data" is a field dictionary (UBF, VIEW), str (STRING, JSON) or bytes
    (CARRAY, X_OCTET), so it stays Any: the buffer type is known at run time
    only. Received UBF fields are lists of occurrences.
    """

    buftype: str
    subtype: str
    data: Any
    callinfo: dict[Any, Any]

# What the calls take: a BufferDict, or any dict of the same form (the
# module requires a real dict and ignores keys other than the four above).
_BufferIn: TypeAlias = BufferDict | dict[str, Any]

@type_check_only
class _HasFileno(Protocol):
    def fileno(self) -> int: ...

_T = TypeVar("_T")

# ---- exceptions ---------------------------------------------------------------

class AtmiException(Exception):
    # the error number; None only for an instance built without one
    @property
    def code(self) -> int | None: ...

class QmException(Exception):
    @property
    def code(self) -> int | None: ...

class UbfException(Exception):
    @property
    def code(self) -> int | None: ...

class OrvstdException(Exception):
    @property
    def code(self) -> int | None: ...

# The classes below are the binding library's (but TpReply and TpReplyCd,
# plain types): they share its metaclass.
@type_check_only
class _BindingType(type): ...

# ---- call result records ------------------------------------------------------
# Made only by the module's calls; read-only; they index, iterate and compare
# like the tuple they unpack into (TpReply's cd is an attribute only).

class TPTRANID(metaclass=_BindingType): ...

@final
class TpReply:
    @property
    def tperrno(self) -> int: ...
    @property
    def tpurcode(self) -> int: ...
    @property
    def data(self) -> BufferDict: ...
    @property
    def cd(self) -> int: ...
    @overload
    def __getitem__(self, index: Literal[0, 1], /) -> int: ...
    @overload
    def __getitem__(self, index: Literal[2], /) -> BufferDict: ...
    @overload
    def __getitem__(self, index: int, /) -> Any: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __eq__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> tuple[int, int, BufferDict, int]: ...
    def __setstate__(self, state: tuple[int, int, BufferDict, int], /) -> None: ...

@final
class TpReplyCd:
    @property
    def tperrno(self) -> int: ...
    @property
    def tpurcode(self) -> int: ...
    @property
    def data(self) -> BufferDict: ...
    @property
    def cd(self) -> int: ...
    @overload
    def __getitem__(self, index: Literal[0, 1, 3], /) -> int: ...
    @overload
    def __getitem__(self, index: Literal[2], /) -> BufferDict: ...
    @overload
    def __getitem__(self, index: int, /) -> Any: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __eq__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> tuple[int, int, BufferDict, int]: ...
    def __setstate__(self, state: tuple[int, int, BufferDict, int], /) -> None: ...

class TpSendRet(metaclass=_BindingType):
    @property
    def tperrno(self) -> int: ...
    @property
    def tpurcode(self) -> int: ...
    @property
    def revent(self) -> int: ...
    @overload
    def __getitem__(self, index: Literal[0, 1, 2], /) -> int: ...
    @overload
    def __getitem__(self, index: int, /) -> Any: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[int]: ...
    def __eq__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> tuple[int, int, int]: ...
    def __setstate__(self, state: tuple[int, int, int], /) -> None: ...

class TpRecvRet(metaclass=_BindingType):
    @property
    def tperrno(self) -> int: ...
    @property
    def tpurcode(self) -> int: ...
    @property
    def revent(self) -> int: ...
    @property
    def data(self) -> BufferDict: ...
    @overload
    def __getitem__(self, index: Literal[0, 1, 2], /) -> int: ...
    @overload
    def __getitem__(self, index: Literal[3], /) -> BufferDict: ...
    @overload
    def __getitem__(self, index: int, /) -> Any: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __eq__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> tuple[int, int, int, BufferDict]: ...
    def __setstate__(self, state: tuple[int, int, int, BufferDict], /) -> None: ...

class TPCONTEXT_T(metaclass=_BindingType):
    @property
    def ctx_bytes(self) -> bytes: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __getstate__(self) -> tuple[bytes]: ...
    def __setstate__(self, state: tuple[bytes], /) -> None: ...

class TpGetCtxtRet(metaclass=_BindingType):
    @property
    def pyret(self) -> int: ...
    @property
    def pyctxt(self) -> TPCONTEXT_T: ...
    @overload
    def __getitem__(self, index: Literal[0], /) -> int: ...
    @overload
    def __getitem__(self, index: Literal[1], /) -> TPCONTEXT_T: ...
    @overload
    def __getitem__(self, index: int, /) -> Any: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __eq__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __getstate__(self) -> tuple[int, TPCONTEXT_T]: ...
    def __setstate__(self, state: tuple[int, TPCONTEXT_T], /) -> None: ...

# ---- control records ----------------------------------------------------------

class CLIENTID(metaclass=_BindingType):
    # the caller of a request (TPSVCINFO.cltid), handed back to tpnotify
    ...

class TPQCTL(metaclass=_BindingType):
    def __init__(
        self,
        flags: int = 0,
        deq_time: int = 0,
        priority: int = 0,
        exp_time: int = 0,
        urcode: int = 0,
        delivery_qos: int = 0,
        reply_qos: int = 0,
        msgid: bytes = b"",
        corrid: bytes = b"",
        replyqueue: str = "",
        failurequeue: str = "",
    ) -> None: ...
    flags: int
    deq_time: int
    priority: int
    msgid: bytes
    corrid: bytes
    replyqueue: str
    failurequeue: str
    delivery_qos: int
    reply_qos: int
    exp_time: int
    @property
    def diagnostic(self) -> int: ...
    @property
    def diagmsg(self) -> str: ...
    @property
    def urcode(self) -> int: ...
    @property
    def cltid(self) -> CLIENTID: ...

class TPEVCTL(metaclass=_BindingType):
    def __init__(self, flags: int = 0, name1: str | None = None, name2: str | None = None) -> None: ...
    @property
    def flags(self) -> int: ...
    @property
    def name1(self) -> str: ...
    @property
    def name2(self) -> str: ...

# a plain type of the module (made once per request), not the binding's
@disjoint_base
class TPSVCINFO:
    @property
    def name(self) -> str: ...
    @property
    def fname(self) -> str: ...
    @property
    def flags(self) -> int: ...
    @property
    def appkey(self) -> int: ...
    @property
    def cd(self) -> int: ...
    @property
    def cltid(self) -> CLIENTID: ...
    @property
    def data(self) -> BufferDict: ...

class PyTpSrvCtxtData(metaclass=_BindingType):
    def __init__(self, in_pyctxt: bytes) -> None: ...
    @property
    def pyctxt(self) -> bytes: ...

class OrvDebugHandle(metaclass=_BindingType):
    @property
    def ptr(self) -> int: ...

# A service: called with the server object given to tprun and the request.
_Service: TypeAlias = Callable[[Any, TPSVCINFO], object]

# ---- UBF fields and expressions -----------------------------------------------

def Bfldtype(fieldid: int) -> int: ...
def Bfldno(fieldid: int) -> int: ...
def Bmkfldid(type: int, num: int) -> int: ...
def Bfname(fieldid: int) -> str: ...
def Bfldid(name: str) -> int: ...
def Bboolpr(expression: str, iop: _HasFileno) -> None: ...
def Bboolev(fbfr: _BufferIn, expression: str) -> bool: ...
def Bfloatev(fbfr: _BufferIn, expression: str) -> float: ...
def Bfprint(fbfr: _BufferIn, iop: _HasFileno) -> None: ...
def Bprint(fbfr: _BufferIn) -> None: ...
def Bextread(iop: _HasFileno) -> BufferDict: ...

# ---- client calls -------------------------------------------------------------

def tpenqueue(qspace: str, qname: str, ctl: TPQCTL, data: _BufferIn, flags: int = 0) -> TPQCTL: ...
def tpdequeue(qspace: str, qname: str, ctl: TPQCTL, flags: int = 0) -> tuple[TPQCTL, BufferDict]: ...
def tpcall(svc: str, idata: _BufferIn, flags: int = 0) -> TpReply: ...
def tpacall(svc: str, idata: _BufferIn, flags: int = 0) -> int: ...
def tpgetrply(cd: int, flags: int = 0) -> TpReplyCd: ...
def tpcancel(cd: int = 0) -> None: ...
def tpconnect(svc: str, idata: _BufferIn, flags: int = 0) -> int: ...
def tpsend(cd: int, idata: _BufferIn, flags: int = 0) -> TpSendRet: ...
def tprecv(cd: int, flags: int = 0) -> TpRecvRet: ...
def tpdiscon(cd: int = 0) -> None: ...
def tpnotify(clientid: CLIENTID, idata: _BufferIn, flags: int = 0) -> None: ...

# None or "" for lmid and cltname: every node, every program
def tpbroadcast(lmid: str | None, usrname: str | None, cltname: str | None, idata: _BufferIn, flags: int = 0) -> None: ...
def tpsetunsol(func: Callable[[BufferDict], object]) -> None: ...
def tpchkunsol() -> int: ...

# bytes without flags, Base64 text with TPEX_STRING
@overload
def tpexport(ibuf: _BufferIn, flags: Literal[0] = 0) -> bytes: ...
@overload
def tpexport(ibuf: _BufferIn, flags: Literal[8]) -> str: ...  # 8 is TPEX_STRING
@overload
def tpexport(ibuf: _BufferIn, flags: int) -> bytes | str: ...
def tpimport(istr: str | bytes, flags: int = 0) -> BufferDict: ...
def tppost(eventname: str, data: _BufferIn, flags: int = 0) -> int: ...
def tpgblktime(flags: int) -> int: ...
def tpsblktime(blktime: int, flags: int) -> None: ...
def tpinit(flags: int = 0) -> None: ...
def tpterm() -> None: ...
def tpbegin(timeout: int, flags: int = 0) -> None: ...
def tpsuspend(flags: int = 0) -> TPTRANID: ...
def tpresume(tranid: TPTRANID, flags: int = 0) -> None: ...
def tpcommit(flags: int = 0) -> None: ...
def tpabort(flags: int = 0) -> None: ...
def tpgetlev() -> bool: ...
def tpopen() -> None: ...
def tpclose() -> None: ...
def userlog(message: str) -> None: ...
@overload
def tpencrypt(input: bytes, flags: int = 0) -> bytes: ...
@overload
def tpencrypt(input: str, flags: int = 0) -> str: ...
@overload
def tpdecrypt(input: bytes, flags: int = 0) -> bytes: ...
@overload
def tpdecrypt(input: str, flags: int = 0) -> str: ...
def tuxgetenv(envname: str) -> str: ...
def tpnewctxt(auto_set: bool, auto_destroy: bool) -> TPCONTEXT_T: ...
def tpgetctxt(flags: int = 0) -> tuple[int, TPCONTEXT_T]: ...
@overload
def tpsetctxt(context: TPCONTEXT_T, flags: int = 0) -> None: ...
@overload
def tpsetctxt(none: None, flags: int = 0) -> None: ...
def tpfreectxt(context: TPCONTEXT_T) -> None: ...
def tpgetnodeid() -> int: ...
def tpgprio() -> int: ...
def tpsprio(prio: int, flags: int = 0) -> None: ...
def tpscmt(flags: int) -> int: ...
def tptoutget() -> int: ...
def tptoutset(tout: int) -> None: ...
def xaoSvcCtx() -> int: ...

# ---- server runtime -----------------------------------------------------------

@overload
def tpadvertise(svcname: str, funcname: str, func: _Service) -> None: ...
@overload
def tpadvertise(svcname: str) -> None: ...
def tpsubscribe(eventexpr: str, filter: str | None, ctl: TPEVCTL, flags: int = 0) -> int: ...
def tpunsubscribe(subscription: int, flags: int = 0) -> int: ...
def tpsrvgetctxdata() -> PyTpSrvCtxtData: ...
def tpsrvsetctxdata(ctxt: PyTpSrvCtxtData, flags: int = 0) -> None: ...
def tpcontinue() -> None: ...
def tpunadvertise(svcname: str) -> None: ...

# server: any object; tprun calls its optional tpsvrinit(args) -> int,
# tpsvrdone(), tpsvrthrinit(args) -> int and tpsvrthrdone()
def tprun(server: object, args: Sequence[str]) -> None: ...
def tpreturn(rval: int, rcode: int, data: _BufferIn, flags: int = 0) -> None: ...
def tpforward(svc: str, data: _BufferIn, flags: int = 0) -> None: ...
def tpexit() -> None: ...

# ---- poller callbacks (servers) -----------------------------------------------

def tpext_addb4pollcb(func: Callable[[], int]) -> None: ...
def tpext_delb4pollcb() -> None: ...
def tpext_addperiodcb(secs: int, func: Callable[[], int]) -> None: ...
def tpext_delperiodcb() -> None: ...

# func(fd, events, ptr1) runs when fd is ready
def tpext_addpollerfd(fd: int, events: int, ptr1: _T, func: Callable[[int, int, _T], int]) -> None: ...
def tpext_delpollerfd(fd: int) -> None: ...
def orv_epoll_mode() -> str: ...

# ---- logging ------------------------------------------------------------------

def tplog_debug(message: str) -> None: ...
def tplog_info(message: str) -> None: ...
def tplog_warn(message: str) -> None: ...
def tplog_error(message: str) -> None: ...
def tplog_always(message: str) -> None: ...
def tplog(lev: int, message: str) -> None: ...
def tplogconfig(logger: int, lev: int, debug_string: str | None, module: str | None, new_file: str | None) -> None: ...
def tplogqinfo(lev: int, flags: int) -> int: ...
def tplogsetreqfile(data: _BufferIn | None, filename: str | None = "", filesvc: str | None = "") -> BufferDict: ...
def tplogsetreqfile_direct(filename: str = "") -> None: ...
def tploggetbufreqfile(data: _BufferIn) -> str: ...
def tploggetreqfile() -> str: ...
def tplogdelbufreqfile(data: _BufferIn) -> BufferDict: ...
def tplogclosereqfile() -> None: ...
def tplogclosethread() -> None: ...
def tplogdump(lev: int, comment: str, data: bytes) -> None: ...
def tplogdumpdiff(lev: int, comment: str, data1: bytes, data2: bytes) -> None: ...

# None when lev is above the configured level; -1 skips that test
def tplogfplock(lev: int = -1, flags: int = 0) -> OrvDebugHandle | None: ...
def tplogfpget(dbg: OrvDebugHandle, flags: int = 0) -> int: ...
def tplogfpunlock(dbg: OrvDebugHandle) -> None: ...
def tplogprintubf(lev: int, title: str, data: _BufferIn) -> None: ...

# ---- constants ----------------------------------------------------------------
# conversation events
TPEV_DISCONIMM: Final = 1
TPEV_SVCERR: Final = 2
TPEV_SVCFAIL: Final = 4
TPEV_SVCSUCC: Final = 8
TPEV_SENDONLY: Final = 32

# event subscription flags
TPEVSERVICE: Final = 1
TPEVQUEUE: Final = 2
TPEVTRAN: Final = 4
TPEVPERSIST: Final = 8

# log query flags
TPLOGQI_GET_ORV: Final = 1
TPLOGQI_GET_UBF: Final = 2
TPLOGQI_GET_TP: Final = 4
TPLOGQI_EVAL_RETURN: Final = 16
TPLOGQI_RET_HAVDETAILED: Final = 65536

# flags to service routines
TPNOFLAGS: Final = 0
TPNOBLOCK: Final = 1
TPSIGRSTRT: Final = 2
TPNOREPLY: Final = 4
TPNOTRAN: Final = 8
TPTRAN: Final = 16
TPNOTIME: Final = 32
TPABSOLUTE: Final = 64
TPGETANY: Final = 128
TPNOCHANGE: Final = 256
TPCONV: Final = 1024
TPSENDONLY: Final = 2048
TPRECVONLY: Final = 4096
TPREGEXMATCH: Final = 8388608
TPTRANSUSPEND: Final = 262144
TPNOABORT: Final = 16777216
TPACK: Final = 512
TPU_IGN: Final = 4

# return kinds of tpreturn
TPFAIL: Final = 1
TPSUCCESS: Final = 2
TPEXIT: Final = 134217728

# XATMI error codes
TPMINVAL: Final = 0
TPEABORT: Final = 1
TPEBADDESC: Final = 2
TPEBLOCK: Final = 3
TPEINVAL: Final = 4
TPELIMIT: Final = 5
TPENOENT: Final = 6
TPEOS: Final = 7
TPEPERM: Final = 8
TPEPROTO: Final = 9
TPESVCERR: Final = 10
TPESVCFAIL: Final = 11
TPESYSTEM: Final = 12
TPETIME: Final = 13
TPETRAN: Final = 14
TPGOTSIG: Final = 15
TPERMERR: Final = 16
TPEITYPE: Final = 17
TPEOTYPE: Final = 18
TPERELEASE: Final = 19
TPEHAZARD: Final = 20
TPEHEURISTIC: Final = 21
TPEEVENT: Final = 22
TPEMATCH: Final = 23
TPEDIAGNOSTIC: Final = 24
TPEMIB: Final = 25
TPMAXVAL: Final = 30

# UBF error codes
BMINVAL: Final = 0
BERFU0: Final = 1
BALIGNERR: Final = 2
BNOTFLD: Final = 3
BNOSPACE: Final = 4
BNOTPRES: Final = 5
BBADFLD: Final = 6
BTYPERR: Final = 7
BEUNIX: Final = 8
BBADNAME: Final = 9
BMALLOC: Final = 10
BSYNTAX: Final = 11
BFTOPEN: Final = 12
BFTSYNTAX: Final = 13
BEINVAL: Final = 14
BERFU1: Final = 15
BBADTBL: Final = 16
BBADVIEW: Final = 17
BVFSYNTAX: Final = 18
BVFOPEN: Final = 19
BBADACM: Final = 20
BNOCNAME: Final = 21
BEBADOP: Final = 22
BMAXVAL: Final = 22

# persistent-queue diagnostics
QMEINVAL: Final = -1
QMEBADRMID: Final = -2
QMENOTOPEN: Final = -3
QMETRAN: Final = -4
QMEBADMSGID: Final = -5
QMESYSTEM: Final = -6
QMEOS: Final = -7
QMEABORTED: Final = -8
QMENOTA: Final = -8
QMEPROTO: Final = -9
QMEBADQUEUE: Final = -10
QMENOMSG: Final = -11
QMEINUSE: Final = -12
QMENOSPACE: Final = -13
QMERELEASE: Final = -14
QMEINVHANDLE: Final = -15
QMESHARE: Final = -16

# UBF field types and the invalid field id
BFLD_SHORT: Final = 0
BFLD_LONG: Final = 1
BFLD_CHAR: Final = 2
BFLD_FLOAT: Final = 3
BFLD_DOUBLE: Final = 4
BFLD_STRING: Final = 5
BFLD_CARRAY: Final = 6
BFLD_PTR: Final = 9
BFLD_UBF: Final = 10
BFLD_VIEW: Final = 11
BBADFLDID: Final = 0

# standard-library error codes
NMINVAL: Final = 0
NEINVALINI: Final = 1
NEMALLOC: Final = 2
NEUNIX: Final = 3
NEINVAL: Final = 4
NESYSTEM: Final = 5
NEMANDATORY: Final = 6
NEFORMAT: Final = 7
NETOUT: Final = 8
NENOCONN: Final = 9
NELIMIT: Final = 10
NEPLUGIN: Final = 11
NENOSPACE: Final = 12
NEINVALKEY: Final = 13
NENOENT: Final = 14
NEWRITE: Final = 15
NEEXEC: Final = 16
NESUPPORT: Final = 17
NEEXISTS: Final = 18
NEVERSION: Final = 19
NMAXVAL: Final = 19

# miscellaneous
TPEX_STRING: Final = 8
TPMULTICONTEXTS: Final = 64
TPNULLCONTEXT: Final = 0
MIB_LOCAL: Final = 1
TAOK: Final = 0
TAUPDATED: Final = 1
TAPARTIAL: Final = 2
TPBLK_SECOND: Final = 1
TPBLK_NEXT: Final = 2
TPBLK_ALL: Final = 4

# queue flags and quality-of-service values
TPQCORRID: Final = 1
TPQFAILUREQ: Final = 2
TPQBEFOREMSGID: Final = 4
TPQGETBYMSGIDOLD: Final = 8
TPQMSGID: Final = 16
TPQPRIORITY: Final = 32
TPQTOP: Final = 64
TPQWAIT: Final = 128
TPQREPLYQ: Final = 256
TPQTIME_ABS: Final = 512
TPQTIME_REL: Final = 1024
TPQGETBYCORRIDOLD: Final = 2048
TPQPEEK: Final = 4096
TPQDELIVERYQOS: Final = 8192
TPQREPLYQOS: Final = 16384
TPQEXPTIME_ABS: Final = 32768
TPQEXPTIME_REL: Final = 65536
TPQEXPTIME_NONE: Final = 131072
TPQGETBYMSGID: Final = 262152
TPQGETBYCORRID: Final = 526336
TPQQOSDEFAULTPERSIST: Final = 1
TPQQOSPERSISTENT: Final = 2
TPQQOSNONPERSISTENT: Final = 4

# log facilities
LOG_FACILITY_ORV: Final = 1
LOG_FACILITY_UBF: Final = 2
LOG_FACILITY_TP: Final = 4
LOG_FACILITY_TP_THREAD: Final = 8
LOG_FACILITY_TP_REQUEST: Final = 16
LOG_FACILITY_ORV_THREAD: Final = 32
LOG_FACILITY_UBF_THREAD: Final = 64
LOG_FACILITY_ORV_REQUEST: Final = 128
LOG_FACILITY_UBF_REQUEST: Final = 256

# log levels
log_always: Final = 1
log_error: Final = 2
log_warn: Final = 3
log_info: Final = 4
log_debug: Final = 5
log_dump: Final = 6

# generic status codes
OVSUCCEED: Final = 0
OVFAIL: Final = -1

# commit-return settings
TP_CMT_LOGGED: Final = 4
TP_CMT_COMPLETE: Final = 8

# build information, last
ORVPY_BLD_PRODUCT: Final[str]
ORVPY_BLD_SYSTEM: Final[str]
ORVPY_BLD_CONFIG: Final[str]
ORVPY_BLD_VERSION: Final[str]
ORVPY_BLD_RELEASE: Final[str]
ORVPY_BLD_TAG: Final[str]
ORVPY_BLD_BRANCH: Final[str]
ORVPY_BLD_FLAGS: Final[str]
ORVPY_BLD_COMMIT: Final[str]
ORVPY_BLD_HASH: Final[str]
ORVPY_VERSION_MAJOR: Final[str]
ORVPY_VERSION_MINOR: Final[str]
ORVPY_VERSION_PATCH: Final[str]
ORVPY_VERSION_NUM: Final[int]

__version__: str
