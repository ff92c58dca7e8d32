// conv_service.hpp - the conversations a server serves: the open ones by
// originator and id, so that the frames the lead holder reads reach the
// thread that serves them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <orv/atmi/conv.hpp>
#include <orv/atmi/transport.hpp>

namespace orv::srv {

// A frame as it is read from the server endpoint: data and disconnects go
// to their conversation at once (true: taken); a connect opens its
// conversation and is then served like a request (false).
bool conv_take_frame(orv::atmi::Frame &f);
// The connection to `peer` closed: its conversations end.
void conv_peer_closed(const std::string &peer);

// The open conversation a connect frame opened (null when it ended before
// its service started, or it was never opened).
std::shared_ptr<orv::atmi::Conversation> conv_find(const orv::atmi::Frame &connect);
// Forgets a conversation whose service returned.
void conv_close(const orv::atmi::Conversation &conv);

// For orvadmin: "service originator" of every open conversation.
std::vector<std::string> conv_list();

}  // namespace orv::srv
