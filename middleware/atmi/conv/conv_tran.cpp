// conv_tran.cpp - conversations and the global transaction they carry: a
// bad end spoils it, and the transaction's end closes what is still open.
#include "conv/conv_int.hpp"
#include "tx/tx.hpp"

#include <atmi.h>
#include <orvstd.h>

namespace orv::atmi {

void conv_spoil(const Conversation &conv, const char *why)
{
    if (conv.tranid.empty())
        return;
    Context *c = ctx_current_if_any();
    // a suspended or another transaction is not this conversation's
    if (!c || c->tranid != conv.tranid)
        return;
    if (auto t = tx::current(*c))
        tx::mark_rollback_only(*t, "conversation with [" + conv.svc + "] ended with " + why);
}

int conv_end_for_transaction(Context &c, const std::string &xid)
{
    if (!c.ext[CTX_EXT_CONV] || xid.empty())
        return 0;
    ConvTable &t = conv_table(c);
    int n = 0;
    for (int i = 0; i < MAX_CONV; i++)
        if (auto s = t.slot[i]; s && s->tranid == xid)
        {
            if (!s->ended)
            {
                ORV_LOGO(log_warn, "conversation cd %d with [%s] still open as its transaction ends: disconnected",
                         CONV_CD_BASE + 1 + i, s->svc.c_str());
                conv_discon(*s);
                n++;
            }
            conv_remove(c, CONV_CD_BASE + 1 + i);
        }
    return n;
}

}  // namespace orv::atmi
