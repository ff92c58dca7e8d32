// xa_switch.cpp - the process's XA switch and tpopen/tpclose. With no
// resource manager configured the active switch is the null switch, whose
// entries succeed and do nothing; the queue spaces need no opening (each
// operation opens its space).
#include "tx/tx.hpp"

#include <atmi.h>
#include <orvstd.h>
#include <xa.h>

namespace {

int null_entry(char *, int, long) { return XA_OK; }
int null_xid_entry(XID *, int, long) { return XA_OK; }
int null_recover(XID *, long, int, long) { return 0; }
int null_complete(int *, int *, int, long) { return XA_OK; }

xa_switch_t M_null_switch = {"orvane_null",  TMNOFLAGS,      0,
                             null_entry,     null_entry,     null_xid_entry,
                             null_xid_entry, null_xid_entry, null_xid_entry,
                             null_xid_entry, null_recover,   null_xid_entry,
                             null_complete};

thread_local bool t_open = false;

}  // namespace

extern "C" struct xa_switch_t *orv_xa_sw_get(void) { return &M_null_switch; }

// No switch here hands out a native connection.
extern "C" void *tpgetconn(void) { return nullptr; }

extern "C" int tpopen(void)
{
    xa_switch_t *sw = orv_xa_sw_get();
    if (sw->xa_open_entry(const_cast<char *>(""), 0, TMNOFLAGS) != XA_OK)
    {
        orv_tpset_error(TPERMERR, "tpopen: resource manager [%s] refused to open", sw->name);
        return -1;
    }
    t_open = true;
    tperrno = 0;
    return 0;
}

extern "C" int tpclose(void)
{
    orv::atmi::Context *c = orv::atmi::ctx_current_if_any();
    if (c && orv::atmi::tx::current(*c))
    {
        orv_tpset_error(TPEPROTO, "tpclose: this thread is in global transaction %s",
                        orv::atmi::tx::current(*c)->xid.c_str());
        return -1;
    }
    xa_switch_t *sw = orv_xa_sw_get();
    if (t_open && sw->xa_close_entry(const_cast<char *>(""), 0, TMNOFLAGS) != XA_OK)
    {
        orv_tpset_error(TPERMERR, "tpclose: resource manager [%s] refused to close", sw->name);
        return -1;
    }
    t_open = false;
    tperrno = 0;
    return 0;
}
