// conv.hpp - conversations: the half-duplex streams of tpconnect, tpsend,
// tprecv and tpdiscon between an originator (a client context) and a
// conversational service, and what the server runtime needs to serve the
// service's side.
//
// ---- Frames ----------------------------------------------------------------
// Every frame of a conversation carries cd = the originator's descriptor and
// seq = the conversation id (random, 64 bits), so both sides know which
// conversation it belongs to; a side takes frames only from the endpoint at
// the other end (the provider the connect went to, or the endpoint that
// proved itself when it connected), and drops any other.
//   conv_connect  originator -> provider of svc: opens it. flags: the
//                 originator's TPSENDONLY or TPRECVONLY (and TPNOTRAN ...),
//                 deadline, reply_to, client_id, tranid, prio as for a call;
//                 body = first buffer. Needs no answer.
//   conv_data     either way: one buffer. flags TPRECVONLY: the sender hands
//                 control over with it.
//   conv_discon   either way: tpdiscon; the conversation is over.
//   conv_reply    service -> originator: tpreturn ended it. rval, rcode, err
//                 and TPSOFTERR as a call's reply; body = returned buffer.
//
// ---- Control -----------------------------------------------------------------
// One side holds control (may tpsend); the other may only tprecv. The
// originator starts with it under TPSENDONLY, the service under TPRECVONLY
// (TPSVCINFO.flags then hold TPCONV and TPSENDONLY, the side it starts in).
// tpsend with TPRECVONLY hands it over; the receiver sees TPEV_SENDONLY.
// A send without control, or a receive with it, is TPEPROTO.
//
// ---- Events (tperrno TPEEVENT, the event in *revent) --------------------------
//   TPEV_SENDONLY   the peer handed control over (the data arrive with it)
//   TPEV_DISCONIMM  the peer called tpdiscon; to a service also: its
//                   originator's context or process ended
//   TPEV_SVCSUCC    the service returned TPSUCCESS (buffer and tpurcode)
//   TPEV_SVCFAIL    the service returned TPFAIL (buffer and tpurcode)
//   TPEV_SVCERR     the service failed, returned without control, or its
//                   server ended (seen at once: the connection closes)
// Every event but TPEV_SENDONLY ends the conversation: its descriptor is
// free again. tpsend sees the events that arrived before it sends; one that
// hands control over reads nothing new first (the next tprecv sees it).
//
// ---- Transactions -----------------------------------------------------------------
// A conversation opened inside a global transaction (without TPNOTRAN)
// carries it in the connect's tranid: the service works inside it. An end
// other than TPEV_SVCSUCC (TPEV_SVCFAIL, TPEV_SVCERR, TPEV_DISCONIMM, or
// tpdiscon by either side) marks the transaction rollback-only on the side
// that sees it. A conversation of the transaction still open when it ends
// is disconnected (and, at tpcommit, the transaction rolls back).
//
// ---- Descriptors ---------------------------------------------------------------
// Conversation descriptors are CONV_CD_BASE+1 .. CONV_CD_BASE+MAX_CONV, apart
// from call descriptors, so that using one kind where the other is meant is
// TPEPROTO rather than a mix-up. Each context (a service's side lives in the
// context of the thread that serves it) holds at most MAX_CONV (TPELIMIT).
#pragma once

#include <orv/atmi/transport.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace orv::atmi {

constexpr int MAX_CONV = 64;        // open conversations per context
constexpr int CONV_CD_BASE = 2048;  // above every call descriptor

class Context;

// One side of a conversation. Identity is fixed; control and life are
// touched only by the thread using the descriptor; the inbox is filled by
// whoever reads the endpoint.
class Conversation
{
public:
    enum class Side
    {
        originator,
        service
    };
    // How a service's side waits for frames when its thread is the one that
    // reads the server endpoint (a server without dispatch threads): it
    // reads the endpoint itself, for at most until deadline_ms (0: none).
    using Pump = int (*)(int64_t deadline_ms, bool noblock);

    Conversation(Side side, Endpoint *ep, std::string peer, int32_t wire_cd, uint64_t id, std::string svc);

    const Side side;
    Endpoint *const ep;      // frames leave through it
    const std::string peer;  // the only endpoint frames are taken from
    const int32_t wire_cd;   // the originator's descriptor, in every frame
    const uint64_t id;       // the conversation id, in every frame's seq
    const std::string svc;

    std::string tranid;      // the global transaction it carries, "" when none
    Context *ctx = nullptr;  // originator: the context that waits for frames
    Pump pump = nullptr;     // service side served by the endpoint's reader
    bool sending = false;    // this side holds control
    bool ended = false;      // an event ended it, or tpdiscon/tpreturn here
    std::string scratch;     // the frame being sent (capacity kept)

    // From the reading thread: a frame of this conversation (checked by
    // the caller), or the end of the peer's connection.
    void push(Frame &&f);
    void push_gone();

    // Next frame that arrived, waiting until deadline_ms (0: none) unless
    // noblock. 1: *out or *gone set; 0: nothing in time (tperrno TPETIME or
    // TPEBLOCK); -1: error.
    int next(Frame &out, bool &gone, int64_t deadline_ms, bool noblock);
    // What has arrived already, without waiting and without an error (read
    // from the endpoint first unless inbox_only): 1 with *out or *gone set,
    // 0 for nothing, -1 on error.
    int poll(Frame &out, bool &gone, bool inbox_only = false);

private:
    bool take(Frame &out, bool &gone);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Frame> inbox_;
    bool gone_ = false;
};

// ---- for the server runtime ----------------------------------------------------

// The service's side of the conversation that conv_connect frame `f` opens
// at server endpoint `ep` (f.peer, the endpoint that proved itself, is the
// originator). Null when f names no endpoint.
std::shared_ptr<Conversation> conv_accept(Endpoint &ep, const Frame &f);

// Gives a service's side a descriptor in the calling thread's context: the
// cd its TPSVCINFO names. -1 with tperrno set (TPELIMIT).
int conv_bind(const std::shared_ptr<Conversation> &conv);
// Frees that descriptor again, if it still names conv.
void conv_unbind(int cd, const Conversation &conv);

// The service side's frame of tpreturn: what its originator gets, or false
// when nothing is to be sent (the conversation ended already). Turns rval
// into TPEV_SVCERR (err TPESVCERR) when the service returns without control.
bool conv_reply_frame(Conversation &conv, int rval, long rcode, int err, uint32_t flags, const std::string &body,
                      std::string &frame);

// ---- for the transaction manager ---------------------------------------------------

// Disconnects the open conversations of context c that carry transaction
// `xid`; how many there were.
int conv_end_for_transaction(Context &c, const std::string &xid);

// A fresh conversation id: random like a call's (new_call_id), never 0.
uint64_t conv_new_id();

}  // namespace orv::atmi
