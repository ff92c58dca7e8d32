// service_call.hpp - the request a thread is serving: where its reply goes,
// whether it was answered, and how tpreturn/tpforward leave the service.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <memory>
#include <string>

#include <orv/atmi/conv.hpp>

#include <orv/atmi/transport.hpp>

namespace orv::srv {

struct ServiceCall
{
    orv::atmi::FrameHead req;                       // the request's header (svc, cd, seq, reply_to, ...)
    std::string peer;                               // the endpoint it came from (proved by its hello)
    bool answered = false;                          // tpreturn, tpforward or tpcontinue was called
    bool exit_after = false;                        // TPEXIT: shut down after this request
    bool failed = false;                            // answered with TPFAIL or an error for the caller
    const char *reply_kept = nullptr;               // the reply buffer the endpoint frees once it is sent
    std::jmp_buf *unwind = nullptr;                 // where tpreturn goes when it must not return
    std::shared_ptr<orv::atmi::Conversation> conv;  // the service's side, for a conversation
    bool captured = false;                          // tpsrvgetctxdata: its context may be restored elsewhere
    bool restored = false;                          // made by tpsrvsetctxdata (owned by that thread)
    std::string relay_via;                          // restored from another server's context: answers go there
    ServiceCall *outer = nullptr;                   // restored: the call the thread served before
};

// The call being served by the calling thread, or null.
ServiceCall *current_call();
void set_current_call(ServiceCall *c);

// Sends the reply of `call` (nothing for TPNOREPLY requests). `err` is 0 or
// the XATMI error the caller's call fails with; body is the reply buffer's
// wire form. Logs when the caller cannot be reached.
void send_reply(const ServiceCall &call, int rval, long rcode, int err, uint32_t flags, const std::string &body);
// The header of a reply frame to `call` (send_reply's, for a caller that
// encodes the body straight after it).
orv::atmi::FrameHead reply_head(const ServiceCall &call, int rval, long rcode, int err, uint32_t flags);

}  // namespace orv::srv
