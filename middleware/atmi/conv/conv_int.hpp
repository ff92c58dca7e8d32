// conv_int.hpp - inside the conversation subsystem: the table of a
// context's conversations and the moves of one side (send, receive,
// disconnect) that the public calls are made of.
#pragma once

#include <orv/atmi/conv.hpp>

#include "client/context.hpp"

namespace orv::atmi {

// The context's conversations, by descriptor.
struct ConvTable
{
    std::shared_ptr<Conversation> slot[MAX_CONV];
    int open = 0;
};

ConvTable &conv_table(Context &c);
// The conversation of descriptor cd in the calling thread's context, or
// null with tperrno set (TPEBADDESC, or TPEPROTO for a call's descriptor).
std::shared_ptr<Conversation> conv_lookup(int cd, const char *what);
// A free descriptor for conv; -1 with TPELIMIT set.
int conv_add(Context &c, const std::shared_ptr<Conversation> &conv);
void conv_remove(Context &c, int cd);
// True when cd is an open conversation of c (tpgetrply refuses those).
bool conv_is_open(Context &c, int cd);
// Installs the frame handlers and hooks of originators (once).
void conv_install_hooks();

// The moves; 0, or -1 with tperrno (TPEEVENT with *revent). An event that
// ends the conversation sets conv.ended; the caller frees its descriptor.
int conv_send(Conversation &conv, char *data, long len, long flags, long *revent);
int conv_recv(Conversation &conv, char **data, long *len, long flags, long *revent);
void conv_discon(Conversation &conv);

// The conversation ended badly (`why`): the transaction it carries, when it
// is the calling thread's, must roll back.
void conv_spoil(const Conversation &conv, const char *why);

// Absolute deadline of a conversation wait with `flags` (0 with TPNOTIME),
// -1 with tperrno set when the time-out setting is unusable.
int64_t conv_deadline(long flags);

}  // namespace orv::atmi
