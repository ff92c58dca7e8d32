// deferred.hpp - deferred replies: a request's server context captured as
// bytes (tpsrvgetctxdata2), restored in another thread or server process
// (tpsrvsetctxdata), where tpreturn or tpforward then answers its caller.
//
// The bytes are text, NUL-terminated, one key=value line each in this order:
//   "orvctx 1", srv=<capturing server's endpoint>, to=<caller's endpoint>,
//   cd=, seq=, deadline=, flags=, prio=, svc=, cid=<CLIENTID text>,
//   tran=<transaction id, Base64>
// They are parsed strictly (every name checked) and never used as a path or
// a pointer. The capturing server keeps the requests it captured until they
// are answered or their deadline passes: a restore there of one it does not
// hold is refused, and what another server answers for one of them is sent
// to the capturing server, which passes it on to the caller, so the caller
// hears only from the server its call went to.
#pragma once

#include <string>

#include <orv/atmi/transport.hpp>

#include "service_call.hpp"

namespace orv::srv {

// A frame for a captured request, sent to the capturing server (its
// reply_to is the caller): passes it on when the request is still held.
void deferred_relay(orv::atmi::Frame &f);

// Sends an answer (reply or forward notice) of `call`: to its caller the
// way every answer goes (send_to_caller), or to the capturing server when
// the call was restored from another server's context. `keep` as for
// send_to_caller.
void send_answer(orv::atmi::Endpoint &ep, const ServiceCall &call, const std::string &frame, int64_t until_ms,
                 std::string_view tail = {}, const std::shared_ptr<const void> &keep = nullptr);

// Called once `call` has been answered: a captured request is no longer
// held. true when the call was a restored one, now freed: the thread is
// back in the call it served before (if any).
bool deferred_done(ServiceCall *call);

}  // namespace orv::srv
