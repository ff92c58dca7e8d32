// service_side.cpp - the service's side of a conversation as the server
// runtime makes it: taken from the connect, and its frame at tpreturn.
#include "conv/conv_int.hpp"

#include <atmi.h>
#include <orvstd.h>

namespace orv::atmi {

// Builds the service's side from the connect frame, and the closing frame for when the service
// returns. conv_accept reverses the originator's mode, so a connect with TPRECVONLY starts the
// service sending, and it returns null when the frame names no peer to answer. conv_reply_frame
// sets ended, so at most one closing frame comes out of a conversation.
std::shared_ptr<Conversation> conv_accept(Endpoint &ep, const Frame &f)
{
    if (f.peer.empty())
    {
        ORV_LOGO(log_error, "conversation with [%s] refused: the connecting endpoint did not name itself",
                 f.h.svc.c_str());
        return nullptr;
    }
    auto conv = std::make_shared<Conversation>(Conversation::Side::service, &ep, f.peer, f.h.cd, f.h.seq, f.h.svc);
    conv->sending = (f.h.flags & TPRECVONLY) != 0;
    if (!(f.h.flags & TPNOTRAN))
        conv->tranid = f.h.tranid;
    return conv;
}

bool conv_reply_frame(Conversation &conv, int rval, long rcode, int err, uint32_t flags, const std::string &body,
                      std::string &frame)
{
    if (conv.ended)
    {
        ORV_LOGO(log_debug, "[%s] returned after its conversation ended: nothing to send", conv.svc.c_str());
        return false;
    }
    conv.ended = true;
    FrameHead h;
    h.kind = FK_CONV_REPLY;
    h.cd = conv.wire_cd;
    h.seq = conv.id;
    h.svc = conv.svc;
    h.rval = rval;
    h.rcode = rcode;
    h.err = err;
    h.flags = flags;
    // A service that returns in receive mode without an error of its own is turned into TPESVCERR,
    // and so the body below is left out.
    if (!err && !conv.sending)
    {
        ORV_LOGO(log_error,
                 "conversational service [%s] returned without control of the conversation: its originator gets "
                 "TPEV_SVCERR",
                 conv.svc.c_str());
        h.err = TPESVCERR;
    }
    frame.clear();
    const std::string &b = h.err ? std::string() : body;
    if (frame_encode(h, b.data(), b.size(), frame))
        return true;
    h.err = TPESVCERR;  // too big: the originator still learns the end
    frame.clear();
    return frame_encode(h, nullptr, 0, frame);
}

}  // namespace orv::atmi
