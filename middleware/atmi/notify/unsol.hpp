// unsol.hpp - unsolicited messages at a client context: what a context keeps
// for them (its handler, the messages it took and has not yet handed to the
// handler, the acknowledgement a TPACK sender waits for) and the hooks that
// the context layer installs.
//
// A message is taken while the context waits at its endpoint (inside any
// blocking call, or tpchkunsol) and handed to the handler right after that
// wait, on the same thread, never from inside another handler run. A context
// joined with TPU_IGN, or without a handler, drops what it takes. A TPACK
// message is acknowledged when it is taken, to the connection it came on.
#pragma once

#include "client/context.hpp"

#include <atmi.h>

#include <deque>
#include <string>

namespace orv::atmi {

constexpr size_t UNSOL_PENDING_MAX = 10000;  // messages taken and not yet handled

struct UnsolMsg
{
    std::string body;  // wire form of the buffer
    std::string from;  // endpoint it came from
    uint64_t seq = 0;
    bool ack = false;
    long flags = 0;
};

struct UnsolState
{
    orv_unsolfunc_t handler = nullptr;
    std::deque<UnsolMsg> pending;
    bool dispatching = false;
    uint64_t taken = 0;  // messages handled or dropped so far
    // sender side: the TPACK notification this context waits on
    uint64_t seq = 0;
    std::string ack_peer;
    uint64_t ack_seq = 0;
    int ack_state = 0;  // 0 waiting, 1 acknowledged, -1 the receiver went away
};

// Register the frame, wait and close handlers; once, before the first context.
void unsol_install();

UnsolState &unsol_state(Context &c);

}  // namespace orv::atmi
