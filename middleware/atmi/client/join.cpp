// join.cpp - joining the domain explicitly (tpinit) and leaving it (tpterm).
// A context also joins implicitly with its first call.
#include "client/context.hpp"

#include <atmi.h>
#include <orvstd.h>

using namespace orv::atmi;

extern "C" {

int tpinit(TPINIT *tpinfo)
{
    long flags = tpinfo ? tpinfo->flags : 0;
    if (flags & ~(long)(TPU_MASK | TPMULTICONTEXTS))
    {
        orv_tpset_error(TPEINVAL, "tpinit: flags 0x%lx are not valid", flags & ~(long)(TPU_MASK | TPMULTICONTEXTS));
        return -1;
    }
    long tpu = flags & TPU_MASK;
    if (tpu && tpu != TPU_SIG && tpu != TPU_DIP && tpu != TPU_IGN)
    {
        orv_tpset_error(TPEINVAL, "tpinit: choose one of TPU_SIG, TPU_DIP, TPU_IGN (flags 0x%lx)", flags);
        return -1;
    }
    reread_settings();
    if ((flags & TPMULTICONTEXTS) && ctx_current_if_any() && ctx_current_if_any()->joined)
        tpnewctxt(1, 1);  // a further association of its own for this thread
    Context *c = ctx_current();
    if (!c || !ctx_endpoint(*c))
        return -1;
    c->init_flags = flags;
    ORV_LOG(G_orv_debug, log_debug, "tpinit: joined as [%s]", c->cltid_text.c_str());
    return 0;
}

int tpterm(void)
{
    if (is_server_main_thread())
    {
        orv_tpset_error(TPEPROTO, "tpterm: called on the main thread of a server");
        return -1;
    }
    reread_settings();
    Context *c = ctx_current_if_any();
    if (c && c->joined)
    {
        ORV_LOG(G_orv_debug, log_debug, "tpterm: [%s] leaves", c->cltid_text.c_str());
        ctx_leave(*c);
    }
    return 0;
}

}  // extern "C"
