/*
 * atmi.h - the XATMI interface of the Orvane middleware: typed buffers,
 * call info, contexts, service calls, server-side calls, persistent queues,
 * export/import, encryption and the logging calls that need buffers.
 */
#ifndef ATMI_H
#define ATMI_H

#include <orvstd.h>
#include <ubf.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- limits -------------------------------------------------------------- */
#define XATMI_SERVICE_NAME_LENGTH 30
#define XATMI_TYPE_LEN            8
#define XATMI_SUBTYPE_LEN         16
#define MAXTIDENT                 30

/* ---- flags ----------------------------------------------------------------- */
#define TPNOFLAGS     0x00000000
#define TPNOBLOCK     0x00000001
#define TPSIGRSTRT    0x00000002
#define TPNOREPLY     0x00000004
#define TPNOTRAN      0x00000008
#define TPTRAN        0x00000010
#define TPNOTIME      0x00000020
#define TPABSOLUTE    0x00000040
#define TPGETANY      0x00000080
#define TPNOCHANGE    0x00000100
#define TPACK         0x00000200 /* tpnotify: wait until the receiver took it */
#define TPCONV        0x00000400
#define TPSENDONLY    0x00000800
#define TPRECVONLY    0x00001000
#define TPTRANSUSPEND 0x00040000
#define TPSOFTTIMEOUT 0x00080000
#define TPSOFTERR     0x00020000 /* tpreturn: caller gets rcode as its tperrno */
#define TPNOAUTBUF    0x00200000
#define TPREGEXMATCH  0x00800000
#define TPNOABORT     0x01000000

/* tpreturn */
#define TPFAIL    0x00000001
#define TPSUCCESS 0x00000002
#define TPEXIT    0x08000000

/* conversation events */
#define TPEV_DISCONIMM 0x0001
#define TPEV_SVCERR    0x0002
#define TPEV_SVCFAIL   0x0004
#define TPEV_SVCSUCC   0x0008
#define TPEV_SENDONLY  0x0020

/* event subscription flags */
#define TPEVSERVICE 0x00000001
#define TPEVQUEUE   0x00000002
#define TPEVTRAN    0x00000004
#define TPEVPERSIST 0x00000008

/* export / import / encryption */
#define TPEX_STRING   0x00000008
#define TPEX_NOCHANGE 0x00000040

/* contexts */
#define TPNULLCONTEXT   0
#define TPMULTICONTEXTS 0x40

/* block time */
#define TPBLK_SECOND 0x00000001
#define TPBLK_NEXT   0x00000002
#define TPBLK_ALL    0x00000004

/* tpinit flags */
#define TPU_MASK 0x00000007
#define TPU_SIG  0x00000001
#define TPU_DIP  0x00000002
#define TPU_IGN  0x00000004

/* tpsuspend, tpresume, tpcommit */
#define TPTXCOMMITDLOG 0x00000004
#define TPTXNOOPTIM    0x00000100
#define TPTXTMSUSPEND  0x00000200

/* commit return */
#define TP_CMT_LOGGED   0x04
#define TP_CMT_COMPLETE 0x08

/* management interface */
#define MIB_LOCAL 0x00000001
#define TAOK      0
#define TAUPDATED 1
#define TAPARTIAL 2

/* persistent queues: TPQCTL.flags, quality-of-service values, diagnostics */
#define TPQCORRID         0x00000001
#define TPQFAILUREQ       0x00000002
#define TPQBEFOREMSGID    0x00000004
#define TPQGETBYMSGIDOLD  0x00000008
#define TPQMSGID          0x00000010
#define TPQPRIORITY       0x00000020
#define TPQTOP            0x00000040
#define TPQWAIT           0x00000080
#define TPQREPLYQ         0x00000100
#define TPQTIME_ABS       0x00000200
#define TPQTIME_REL       0x00000400
#define TPQGETBYCORRIDOLD 0x00000800
#define TPQPEEK           0x00001000
#define TPQDELIVERYQOS    0x00002000
#define TPQREPLYQOS       0x00004000
#define TPQEXPTIME_ABS    0x00008000
#define TPQEXPTIME_REL    0x00010000
#define TPQEXPTIME_NONE   0x00020000
#define TPQGETBYMSGID     0x00040008
#define TPQGETBYCORRID    0x00080800

#define TPQQOSDEFAULTPERSIST 0x00000001
#define TPQQOSPERSISTENT     0x00000002
#define TPQQOSNONPERSISTENT  0x00000004

#define QMEINVAL     -1
#define QMEBADRMID   -2
#define QMENOTOPEN   -3
#define QMETRAN      -4
#define QMEBADMSGID  -5
#define QMESYSTEM    -6
#define QMEOS        -7
#define QMEABORTED   -8
#define QMENOTA      -8
#define QMEPROTO     -9
#define QMEBADQUEUE  -10
#define QMENOMSG     -11
#define QMEINUSE     -12
#define QMENOSPACE   -13
#define QMERELEASE   -14
#define QMEINVHANDLE -15
#define QMESHARE     -16

/* ---- error numbers ------------------------------------------------------------- */
#define TPMINVAL      0
#define TPEABORT      1
#define TPEBADDESC    2
#define TPEBLOCK      3
#define TPEINVAL      4
#define TPELIMIT      5
#define TPENOENT      6
#define TPEOS         7
#define TPEPERM       8
#define TPEPROTO      9
#define TPESVCERR     10
#define TPESVCFAIL    11
#define TPESYSTEM     12
#define TPETIME       13
#define TPETRAN       14
#define TPGOTSIG      15
#define TPERMERR      16
#define TPEITYPE      17
#define TPEOTYPE      18
#define TPERELEASE    19
#define TPEHAZARD     20
#define TPEHEURISTIC  21
#define TPEEVENT      22
#define TPEMATCH      23
#define TPEDIAGNOSTIC 24
#define TPEMIB        25
#define TPMAXVAL      30

/* per-thread error number and user return code */
int *_tperrno_addr(void);
long *_tpurcode_addr(void);
#define tperrno  (*_tperrno_addr())
#define tpurcode (*_tpurcode_addr())
char *tpstrerror(int err);
/*
 * Set tperrno with the reason why (fmt null: no reason). tpstrerror(err)
 * adds the reason to the code's text while err is the thread's last error;
 * the reason is also logged on the middleware topic, below error level, at
 * the caller's source position.
 */
void orv_tpset_error_at(const char *file, long line, const char *func, int err, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define orv_tpset_error(err, ...) orv_tpset_error_at(__FILE__, __LINE__, __func__, (err), __VA_ARGS__)

/*
 * The process's check for a user's interrupt (Ctrl-C). While a check is set,
 * every blocking wait (replies, notifications, queue waits) calls it at
 * least every 50 ms and on every signal; a nonzero result ends the waiting
 * call with TPGOTSIG, a call given up as after a time-out. Null: no check.
 */
typedef int (*orv_interrupt_check_t)(void);
void orv_set_interrupt_check(orv_interrupt_check_t check);

/* ---- records --------------------------------------------------------------------- */
typedef struct
{
    char usrname[MAXTIDENT + 2];
    char cltname[MAXTIDENT + 2];
    char passwd[MAXTIDENT + 2];
    char grpname[MAXTIDENT + 2];
    long flags;
    long datalen;
    long data;
} TPINIT;

typedef struct
{
    char clientdata[96];
} CLIENTID;

typedef struct
{
    char name[XATMI_SERVICE_NAME_LENGTH + 1];
    char *data;
    long len;
    long flags;
    int cd;
    long appkey;
    CLIENTID cltid;
    char fname[XATMI_SERVICE_NAME_LENGTH + 1];
} TPSVCINFO;

typedef struct
{
    char tranid[96];
} TPTRANID;

typedef void *TPCONTEXT_T;

/* event subscription control (tpsubscribe) */
typedef struct
{
    long flags;     /* TPEVSERVICE, optionally TPEVPERSIST, TPEVTRAN */
    char name1[31]; /* the service that receives the events */
    char name2[31]; /* reserved */
} TPEVCTL;

/* queue control record of tpenqueue/tpdequeue */
#define TMQNAMELEN  15
#define TMMSGIDLEN  32
#define TMCORRIDLEN 32
typedef struct tpqctl_t
{
    long flags;      /* TPQ* options; on return, which of the fields below are set */
    long deq_time;   /* reserved */
    long priority;   /* reserved */
    long diagnostic; /* QME* code of a TPEDIAGNOSTIC failure */
    char diagmsg[256];
    char msgid[TMMSGIDLEN];
    char corrid[TMCORRIDLEN];
    char replyqueue[TMQNAMELEN + 1];
    char failurequeue[TMQNAMELEN + 1];
    CLIENTID cltid; /* the enqueuer's client, on dequeue */
    long urcode;    /* user return code, stored by enqueue and given back by dequeue */
    long appkey;
    long delivery_qos; /* reserved */
    long reply_qos;    /* reserved */
    long exp_time;     /* reserved */
} TPQCTL;

/* ---- typed buffers ------------------------------------------------------------------ */
char *tpalloc(char *type, char *subtype, long size);
char *tprealloc(char *ptr, long size);
void tpfree(char *ptr);
long tptypes(char *ptr, char *type, char *subtype);
/* 1 when ptr is a live typed buffer of this process */
int orv_is_typed_buffer(char *ptr);
/* A new STRING, JSON, CARRAY or X_OCTET buffer holding a copy of data[0..n):
   for the text types the text up to its first zero byte and a terminator,
   in n + 1 bytes; n bytes for the others. Cheaper than tpalloc and a copy
   (memory is not cleared first, the text is measured as it is copied).
   NULL with tperrno set as tpalloc does, TPEINVAL for another type. */
char *orv_tpalloc_copy(char *type, const char *data, long n);
/* The holder of a STRING or JSON buffer promises not to change its text any
   more: sends then take the text's length as it was measured when the text
   was filled in (by orv_tpalloc_copy, or as it was received; else now)
   instead of measuring it again. tprealloc ends the promise. 0, or -1 with
   tperrno TPEINVAL for what is no live text buffer. */
int orv_tpsealtext(char *ptr);
/* The length of the text of a received STRING or JSON buffer when the text
   was found plain ASCII (no byte of 0x80 or more) as it arrived, so that a
   reader may copy it without looking through it again; -1 when that is not
   known. It tells of the text as it arrived: a holder that has changed the
   text since must not rely on it (tprealloc forgets it). */
long orv_tpasciilen(char *ptr);

/* call info: a UBF block attached to a typed buffer */
int tpsetcallinfo(const char *msg, UBFH *cibuf, long flags);
int tpgetcallinfo(const char *msg, UBFH **cibuf, long flags);

/* export / import / encryption */
int tpexport(char *ibuf, long ilen, char *ostr, long *olen, long flags);
int tpimport(char *istr, long ilen, char **obuf, long *olen, long flags);
int tpencrypt(char *input, long ilen, char *output, long *olen, long flags);
int tpdecrypt(char *input, long ilen, char *output, long *olen, long flags);

/* ---- joining, contexts, settings ------------------------------------------------------ */
int tpinit(TPINIT *tpinfo);
int tpterm(void);
TPCONTEXT_T tpnewctxt(int auto_set, int auto_destroy);
int tpgetctxt(TPCONTEXT_T *context, long flags);
int tpsetctxt(TPCONTEXT_T context, long flags);
int tpfreectxt(TPCONTEXT_T context); /* -1 (TPESYSTEM) while current on another thread */
/* pointer-sized private slot of the current context, for the layer above */
void **orv_ctx_priv_get(void);

int tptoutset(int tout);
int tptoutget(void);
int tpsblktime(int blktime, long flags);
int tpgblktime(long flags);
int tpsprio(int prio, long flags);
int tpgprio(void);
long tpgetnodeid(void);
char *tuxgetenv(char *envname);

/* ---- global transactions ------------------------------------------------------------------
 * the calling thread's context coordinates the transaction it began; tpcommit gives TPEABORT
 * after rolling back one that timed out or was marked rollback-only */
int tpbegin(unsigned long timeout, long flags);
int tpsuspend(TPTRANID *tranid, long flags);
int tpresume(TPTRANID *tranid, long flags);
int tpcommit(long flags);
int tpabort(long flags);
int tpgetlev(void);
int tpscmt(long flags); /* the previous mode */
int tpopen(void);
int tpclose(void);

/* ---- service calls ----------------------------------------------------------------------- */
int tpcall(char *svc, char *idata, long ilen, char **odata, long *olen, long flags);
int tpacall(char *svc, char *data, long len, long flags);
int tpgetrply(int *cd, char **data, long *len, long flags);
int tpcancel(int cd);

/* ---- conversations ------------------------------------------------------------------------- */
int tpconnect(char *svc, char *data, long len, long flags);
int tpsend(int cd, char *data, long len, long flags, long *revent);
int tprecv(int cd, char **data, long *len, long flags, long *revent);
int tpdiscon(int cd);

/* ---- unsolicited notifications and events ------------------------------------------------------
 * The handler belongs to the calling thread's context and runs on that thread while the
 * context waits inside a blocking call, or in tpchkunsol; `data` is freed after it returns. */
typedef void (*orv_unsolfunc_t)(char *data, long len, long flags);
/* returned by tpsetunsol on failure */
void orv_orv_tmunsolerr_handler(char *data, long len, long flags);
#define TPUNSOLERR orv_orv_tmunsolerr_handler
/* the previous handler of the context (null if none), TPUNSOLERR with tperrno set */
orv_unsolfunc_t tpsetunsol(orv_unsolfunc_t disp);
int tpchkunsol(void);
int tpnotify(CLIENTID *clientid, char *data, long len, long flags);
int tpbroadcast(char *lmid, char *usrname, char *cltname, char *data, long len, long flags);
/* the number of subscribed services that took the event (sent to, with TPNOREPLY) */
int tppost(char *eventname, char *data, long len, long flags);
/* servers only */
long tpsubscribe(char *eventexpr, char *filter, TPEVCTL *ctl, long flags);
int tpunsubscribe(long subscription, long flags);

/* ---- persistent queues ------------------------------------------------------------------
 * -1 with tperrno; TPEDIAGNOSTIC: ctl->diagnostic and ctl->diagmsg say why */
int tpenqueue(char *qspace, char *qname, TPQCTL *ctl, char *data, long len, long flags);
int tpdequeue(char *qspace, char *qname, TPQCTL *ctl, char **data, long *len, long flags);

/* ---- server side ------------------------------------------------------------------------------ */
void tpreturn(int rval, long rcode, char *data, long len, long flags);
void tpforward(char *svc, char *data, long len, long flags);
int tpadvertise_full(char *svcname, void (*p_func)(TPSVCINFO *), char *fname);
int tpunadvertise(char *svcname);
void tpexit(void);
void tpcontinue(void);
/* deferred replies: the request's context as bytes, restored elsewhere */
char *tpsrvgetctxdata2(char *data, long *len);
void tpsrvfreectxdata(char *data);
int tpsrvsetctxdata(char *data, long flags);

/* ---- logging with buffers ---------------------------------------------------------------------- */
void tplogprintubf(int lev, char *title, UBFH *p_ub);
int tplogsetreqfile(char **data, char *filename, char *filesvc);
int tploggetbufreqfile(char *data, char *filename, int bufsize);
int tplogdelbufreqfile(char *data);

#ifdef __cplusplus
}
#endif

#endif /* ATMI_H */
