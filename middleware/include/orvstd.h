/*
 * orvstd.h - standard library of the Orvane middleware: error numbers,
 * the logger (topics, levels, files, request files), the user log and
 * the pool allocator. Plain C so that C programs can use it too.
 */
#ifndef ORVSTD_H
#define ORVSTD_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error numbers of the standard library ---------------------------- */
#define NMINVAL     0
#define NEINVALINI  1
#define NEMALLOC    2
#define NEUNIX      3
#define NEINVAL     4
#define NESYSTEM    5
#define NEMANDATORY 6
#define NEFORMAT    7
#define NETOUT      8
#define NENOCONN    9
#define NELIMIT     10
#define NEPLUGIN    11
#define NENOSPACE   12
#define NEINVALKEY  13
#define NENOENT     14
#define NEWRITE     15
#define NEEXEC      16
#define NESUPPORT   17
#define NEEXISTS    18
#define NEVERSION   19
#define NMAXVAL     19

/* per-thread error number of the standard library */
int *_Nget_Nerror_addr(void);
#define Nerror (*_Nget_Nerror_addr())
const char *Nstrerror(int err);
/*
 * Set Nerror with the reason why (fmt null: no reason). Nstrerror(err) adds
 * the reason to the code's text while err is the thread's last error; the
 * reason is also logged, below error level, at the caller's source position.
 */
void orv_Nset_error_at(const char *file, long line, const char *func, int err, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define orv_Nset_error_fmt(err, ...) orv_Nset_error_at(__FILE__, __LINE__, __func__, (err), __VA_ARGS__)

/* generic status codes */
#define OVSUCCEED 0
#define OVFAIL    -1

/* ---- logger ------------------------------------------------------------ */

/* levels */
#define log_always 1
#define log_error  2
#define log_warn   3
#define log_info   4
#define log_debug  5
#define log_dump   6

/* facilities (bits), used by tplogconfig and tplogqinfo */
#define LOG_FACILITY_ORV         0x00001
#define LOG_FACILITY_UBF         0x00002
#define LOG_FACILITY_TP          0x00004
#define LOG_FACILITY_TP_THREAD   0x00008
#define LOG_FACILITY_TP_REQUEST  0x00010
#define LOG_FACILITY_ORV_THREAD  0x00020
#define LOG_FACILITY_UBF_THREAD  0x00040
#define LOG_FACILITY_ORV_REQUEST 0x00080
#define LOG_FACILITY_UBF_REQUEST 0x00100

/* tplogqinfo flags and result bits */
#define TPLOGQI_GET_ORV         0x00001
#define TPLOGQI_GET_UBF         0x00002
#define TPLOGQI_GET_TP          0x00004
#define TPLOGQI_EVAL_RETURN     0x00010
#define TPLOGQI_RET_HAVDETAILED 0x10000

/*
 * Topic descriptor. The process-level descriptors are G_orv_debug (the
 * middleware itself), G_ubf_debug (buffer library) and G_tp_debug (user).
 * Thread and request loggers are descriptors of the same shape kept per
 * thread; the logging macros pick the effective one.
 * Only `level` and `init_done` are read by the macros; the rest belongs to
 * the logger implementation.
 */
typedef struct orv_debug orv_debug_t;
struct orv_debug
{
    volatile int level;     /* messages with lev <= level are written */
    volatile int init_done; /* configured from the environment yet? */
    int facility;           /* LOG_FACILITY_... of this descriptor */
    char code;              /* 'O', 'U' or 'T': topic letter in the line */
    char module[9];         /* short module name shown in the line */
    void *impl;             /* implementation state (file, lock) */
};

extern orv_debug_t G_orv_debug;
extern orv_debug_t G_ubf_debug;
extern orv_debug_t G_tp_debug;

/* configure the logger from ORV_DEBUG_CONF / ORV_DEBUG (idempotent) */
void orv_dbg_init(void);

/*
 * The descriptor that applies to the calling thread for a process-level
 * topic: the thread's request logger, else its thread logger, else the
 * process logger itself. Never null. Configures the logger on first use.
 */
orv_debug_t *orv_dbg_effective(orv_debug_t *proc);

/* write one line (no level test here; use the macros) */
void __orv_debug__(orv_debug_t *dbg, int lev, const char *file, long line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));

/* dump bytes in lines of 16: offset, hex, printable characters */
void __orv_dump__(orv_debug_t *dbg, int lev, const char *file, long line, const char *func, const char *comment,
                  const void *ptr, long len);

/*
 * Log through a topic. The level is tested before the arguments are
 * evaluated or anything is formatted.
 *   ORV_LOG(G_orv_debug, log_error, "bad frame from %s", peer);
 */
#define ORV_LOG(dbg, lev, ...)                                                                                         \
    do                                                                                                                 \
    {                                                                                                                  \
        orv_debug_t *orv_dbg__ = orv_dbg_effective(&(dbg));                                                            \
        if ((lev) <= orv_dbg__->level)                                                                                 \
            __orv_debug__(orv_dbg__, (lev), __FILE__, __LINE__, __func__, __VA_ARGS__);                                \
    } while (0)

#define ORV_LOG_ON(dbg, lev) ((lev) <= orv_dbg_effective(&(dbg))->level)

#define ORV_DUMP(dbg, lev, comment, ptr, len)                                                                          \
    do                                                                                                                 \
    {                                                                                                                  \
        orv_debug_t *orv_dbg__ = orv_dbg_effective(&(dbg));                                                            \
        if ((lev) <= orv_dbg__->level)                                                                                 \
            __orv_dump__(orv_dbg__, (lev), __FILE__, __LINE__, __func__, (comment), (ptr), (len));                     \
    } while (0)

/* shorthands per topic */
#define ORV_LOGO(lev, ...) ORV_LOG(G_orv_debug, lev, __VA_ARGS__)
#define ORV_LOGU(lev, ...) ORV_LOG(G_ubf_debug, lev, __VA_ARGS__)
#define ORV_LOGT(lev, ...) ORV_LOG(G_tp_debug, lev, __VA_ARGS__)

/* ---- user-level logging API ------------------------------------------- */
void tplog(int lev, const char *message);
int tplogconfig(int logger, int lev, const char *debug_string, const char *module, const char *new_file);
int tplogqinfo(int lev, long flags);
void tplogdump(int lev, const char *comment, void *ptr, int len);
void tplogdumpdiff(int lev, const char *comment, void *ptr1, void *ptr2, int len);

/* request log files of the calling thread (user topic and its siblings) */
int tplogsetreqfile_direct(const char *filename);
int tploggetreqfile(char *filename, int bufsize); /* 1 when set, 0 when not */
void tplogclosereqfile(void);
void tplogclosethread(void);

/* locked access to the logger of the user topic */
orv_debug_t *tplogfplock(int lev, long flags);
FILE *tplogfpget(orv_debug_t *dbg, long flags);
void tplogfpunlock(orv_debug_t *dbg);

/* ---- user log ------------------------------------------------------------ */
/* append one line to ULOG.YYYYMMDD in ORV_ULOG (default ORV_RUNDIR) */
int userlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- program name ---------------------------------------------------------- */
/* The name of this program in the user log, the logger configuration and the
 * domain's registry entries: by default the script an interpreter runs, else
 * the executable's base name. Set it before the first log line or endpoint;
 * an empty or null name is ignored. */
void orv_setprogname(const char *name);

/* ---- pool allocator ------------------------------------------------------ */
void *orv_fpmalloc(size_t size, int flags);
void orv_fpfree(void *ptr);

/* ---- text ------------------------------------------------------------------ */
/* the bytes of p[0..n) before the first that is zero or 0x80 and more */
size_t orv_ascii_span(const char *p, size_t n);

/* ---- message copies -------------------------------------------------------- */
/* Copy n bytes from src to dst (not overlapping); a copy of many MiB is
 * shared among a few threads of its own, which take no signals. */
void orv_big_copy(void *dst, const void *src, size_t n);
/* The same, and returns the offset of the first zero byte of src[0..n), or n
 * when there is none (all n bytes are copied either way). */
size_t orv_big_copy_text(char *dst, const char *src, size_t n);

/* ---- configuration helpers ------------------------------------------------ */
/* environment value or default (never null) */
const char *orv_getenv(const char *name, const char *dflt);
/* the domain directory ORV_RUNDIR (default /tmp/orvane-<uid>), not created */
const char *orv_rundir(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVSTD_H */
