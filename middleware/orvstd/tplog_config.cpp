// tplog_config.cpp - tplogconfig and tplogqinfo: changing and querying the
// process, thread and request loggers of the three topics.
#include "logger.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

using namespace orv;

namespace {

constexpr int k_all_facilities = 0x1ff;

struct FacilityBit
{
    int bit;
    int topic;
    enum
    {
        PROC,
        THREAD,
        REQUEST
    } scope;
};

// The order matters when one call names several facilities: process loggers are changed first, so
// a thread logger created in the same call copies the new settings, and request loggers come last
// for the same reason.
const FacilityBit k_facilities[] = {
    {LOG_FACILITY_ORV, TOPIC_ORV, FacilityBit::PROC},
    {LOG_FACILITY_UBF, TOPIC_UBF, FacilityBit::PROC},
    {LOG_FACILITY_TP, TOPIC_TP, FacilityBit::PROC},
    {LOG_FACILITY_ORV_THREAD, TOPIC_ORV, FacilityBit::THREAD},
    {LOG_FACILITY_UBF_THREAD, TOPIC_UBF, FacilityBit::THREAD},
    {LOG_FACILITY_TP_THREAD, TOPIC_TP, FacilityBit::THREAD},
    {LOG_FACILITY_ORV_REQUEST, TOPIC_ORV, FacilityBit::REQUEST},
    {LOG_FACILITY_UBF_REQUEST, TOPIC_UBF, FacilityBit::REQUEST},
    {LOG_FACILITY_TP_REQUEST, TOPIC_TP, FacilityBit::REQUEST},
};

// the descriptor a facility bit names, made for the calling thread if it has none yet
orv_debug_t *descriptor_for(const FacilityBit &f)
{
    if (f.scope == FacilityBit::PROC)
        return proc_desc(f.topic);
    ThreadLogs &tl = thread_logs();
    if (f.scope == FacilityBit::THREAD)
    {
        // The first use in a thread copies the process logger; from then on the two are configured
        // separately.
        if (!tl.has_thr[f.topic])
        {
            desc_copy(&tl.thr[f.topic], proc_desc(f.topic), f.bit, true);
            tl.has_thr[f.topic] = true;
        }
        return &tl.thr[f.topic];
    }
    if (!tl.has_req[f.topic])
    {
        // The request logger starts from what thread_or_proc returns at this moment. The flag is
        // set after the copy, once the descriptor is filled.
        desc_copy(&tl.req[f.topic], thread_or_proc(tl, f.topic), f.bit, true);
        tl.has_req[f.topic] = true;
    }
    return &tl.req[f.topic];
}

}  // namespace

extern "C" int tplogconfig(int logger, int lev, const char *debug_string, const char *module, const char *new_file)
{
    orv_dbg_init();
    // Several facilities may be combined, but a single unknown bit refuses the whole call: 0x201
    // leaves 0x200 after masking, so nothing is changed, not even for the known bit.
    if (logger <= 0 || (logger & ~k_all_facilities))
    {
        orv_Nset_error_fmt(NEINVAL, "tplogconfig: logger 0x%x names no known facility (bits 0x%x)", logger,
                           k_all_facilities);
        return OVFAIL;
    }
    if (lev < -1 || lev > log_dump)
    {
        orv_Nset_error_fmt(NEINVAL, "tplogconfig: level %d is not -1 (unchanged) or 0-%d", lev, log_dump);
        return OVFAIL;
    }
    // Everything is parsed into set before the first logger is touched, so a malformed debug
    // string leaves all of them as they were.
    DebugSettings set;
    if (debug_string && *debug_string)
    {
        std::string err;
        if (!parse_debug_string(debug_string, set, err))
        {
            orv_Nset_error_fmt(NEFORMAT, "tplogconfig: debug string [%s]: %s", debug_string, err.c_str());
            return OVFAIL;
        }
    }
    // Comes after the debug string, so an explicit file name wins over one given there.
    if (new_file && *new_file)
    {
        set.has_file = true;
        set.file = new_file;
    }

    std::string failed_file;
    {
        // Held across the whole loop, so others taking this mutex do not see some of the named
        // loggers changed and the rest not.
        std::lock_guard lk(conf_mutex());
        for (const FacilityBit &f : k_facilities)
        {
            if (!(logger & f.bit))
                continue;
            orv_debug_t *d = descriptor_for(f);
            // A fresh copy for each facility: lev replaces the level of this topic alone and does
            // not carry over to the next row.
            DebugSettings mine = set;
            if (lev >= 0)
                mine.lev[f.topic] = lev;
            // A file that cannot be opened does not stop the loop. The remaining loggers are still
            // configured, and the failure is reported at the end with the last file that failed.
            if (!desc_apply(d, f.topic, mine, f.scope == FacilityBit::PROC))
                failed_file = mine.file;
            if (module && *module)
                snprintf(d->module, sizeof d->module, "%s", module);
            // req_path is what tploggetreqfile reports and tplogsetreqfile_direct compares with.
            // It follows the sink when a file was named, and is filled in when still empty; a mere
            // level change leaves it alone.
            if (f.scope == FacilityBit::REQUEST && f.topic == TOPIC_TP &&
                (mine.has_file || thread_logs().req_path.empty()))
                thread_logs().req_path = desc_sink(d)->path;
        }
    }
    if (!failed_file.empty())
    {
        // the logger goes on to standard error; the caller still learns that its file failed
        orv_Nset_error_fmt(NESYSTEM, "tplogconfig: cannot open log file [%s]; logging to standard error",
                           failed_file.c_str());
        return OVFAIL;
    }
    return OVSUCCEED;
}

extern "C" int tplogqinfo(int lev, long flags)
{
    const long topics = TPLOGQI_GET_ORV | TPLOGQI_GET_UBF | TPLOGQI_GET_TP;
    long topic_bits = flags & topics;
    // Comparing with each single flag refuses both no topic and a combination of topics, as well
    // as unknown bits.
    if ((flags & ~(topics | TPLOGQI_EVAL_RETURN)) ||
        (topic_bits != TPLOGQI_GET_ORV && topic_bits != TPLOGQI_GET_UBF && topic_bits != TPLOGQI_GET_TP))
    {
        orv_Nset_error_fmt(NEINVAL,
                           "tplogqinfo: flags 0x%lx must name exactly one of TPLOGQI_GET_ORV, "
                           "TPLOGQI_GET_UBF, TPLOGQI_GET_TP (and optionally TPLOGQI_EVAL_RETURN)",
                           flags);
        return OVFAIL;
    }
    orv_debug_t *proc = topic_bits == TPLOGQI_GET_ORV   ? &G_orv_debug
                        : topic_bits == TPLOGQI_GET_UBF ? &G_ubf_debug
                                                        : &G_tp_debug;
    // The level reported is that of the logger orv_dbg_effective selects, which need not be the
    // process one.
    orv_debug_t *d = orv_dbg_effective(proc);
    // The level ends up in the top byte of the result, above the facility in the low 16 bits:
    // level 5 contributes 0x05000000.
    int level = d->level;
    // A zero result tells the caller that a message of this level would not be written, so it can
    // skip preparing it. TPLOGQI_EVAL_RETURN asks for the details regardless.
    if (lev > level && !(flags & TPLOGQI_EVAL_RETURN))
        return 0;
    // every line carries file, line and function: the detailed form
    return (d->facility & 0xffff) | TPLOGQI_RET_HAVDETAILED | ((level & 0xff) << 24);
}
