// qdiag.cpp - queue diagnostics: the QME* code and text that a failed queue
// call leaves in the control record, and how SQLite failures map to them.
#include "queue/qspace.hpp"

#include <orv/atmi/tperror.hpp>

#include <atmi.h>
#include <orvstd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace orv::atmi::queue {

namespace {

// Which file operation failed, for the I/O errors that SQLite reports
// without the system's error number.
const char *io_step(int rc)
{
    // The cases are extended result codes, which open_new switches on for each connection, so rc
    // must arrive here unmasked. A plain SQLITE_IOERR adds no text.
    switch (rc)
    {
    case SQLITE_IOERR_READ:
    case SQLITE_IOERR_SHORT_READ: return " (read failed)";
    case SQLITE_IOERR_WRITE: return " (write failed: disk full or file size limit)";
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC: return " (fsync failed)";
    case SQLITE_IOERR_TRUNCATE: return " (truncate failed)";
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP: return " (shared memory file failed)";
    default: return "";
    }
}

// tperrno TPEDIAGNOSTIC with `msg` as its reason (tpstrerror shows it)
void set_reason(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    tperror_state().set(TPEDIAGNOSTIC, fmt, ap);
    va_end(ap);
}

}  // namespace

// The text is formatted once and then goes to the control record, to tperrno's reason and to the
// log. With a null ctl the last two still happen.
void set_diag_at(const char *file, long line, const char *func, TPQCTL *ctl, long code, const char *fmt, ...)
{
    // The buffer has the size of the record's diagmsg, so a long text is cut at the same place
    // everywhere. The null pointer is only an operand of sizeof and is not evaluated.
    char msg[sizeof(((TPQCTL *)nullptr)->diagmsg)];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (ctl)
    {
        ctl->diagnostic = code;
        snprintf(ctl->diagmsg, sizeof ctl->diagmsg, "%s", msg);
    }
    // msg may hold a percent sign from a path or a name, so it is passed as an argument and not as
    // the format.
    set_reason("%s", msg);
    int lev = code == QMENOMSG                                             ? log_info
              : (code == QMEOS || code == QMESYSTEM || code == QMENOSPACE) ? log_error
                                                                           : log_warn;
    orv_debug_t *dbg = orv_dbg_effective(&G_orv_debug);
    if (lev <= dbg->level)
        __orv_debug__(dbg, lev, file, line, func, "TPEDIAGNOSTIC (%ld): %s", code, msg);
}

// Returns false in every case, so callers can return its result directly. An open transaction is
// rolled back here, and a busy space leaves ctl untouched.
bool sql_fail(Space &sp, TPQCTL *ctl, int rc, const char *what)
{
    // read the reason before the rollback replaces it
    std::string emsg_s = sp.db ? sqlite3_errmsg(sp.db) : sqlite3_errstr(rc);
    const char *emsg = emsg_s.c_str();
    int sys = sp.db ? sqlite3_system_errno(sp.db) : 0;
    if (sp.db)
        tx_rollback(sp);
    // The low byte is the primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff gives 10,
    // SQLITE_IOERR.
    switch (rc & 0xff)
    {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        // open_new repeats its setup steps only on TPETIME, so a TPNOBLOCK open gives up at the
        // first busy result.
        if (sp.noblock)
            orv_tpset_error(TPEBLOCK, "%s: queue space [%s] is in use by another process (TPNOBLOCK)", what,
                            sp.name.c_str());
        else
            orv_tpset_error(TPETIME, "%s: queue space [%s] stayed busy until the time-out", what, sp.name.c_str());
        return false;
    case SQLITE_FULL:
        set_diag(ctl, QMEOS, "%s: queue space file %s: disk full (%s)", what, sp.path.c_str(),
                 sys ? strerror(sys) : emsg);
        return false;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
        set_diag(ctl, QMEOS, "%s: queue space file %s: %s%s%s%s", what, sp.path.c_str(), emsg, io_step(rc),
                 sys ? ": " : "", sys ? strerror(sys) : "");
        return false;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        set_diag(ctl, QMESYSTEM, "%s: queue space file %s is damaged or not a queue space: %s", what, sp.path.c_str(),
                 emsg);
        return false;
    case SQLITE_NOMEM:
        set_diag(ctl, QMENOSPACE, "%s: out of memory in queue space [%s]", what, sp.name.c_str());
        return false;
    default:
        // rc is printed whole, with the extended part that the switch masked off.
        set_diag(ctl, QMESYSTEM, "%s: queue space file %s: %s (SQLite code %d)", what, sp.path.c_str(), emsg, rc);
        return false;
    }
}

}  // namespace orv::atmi::queue
