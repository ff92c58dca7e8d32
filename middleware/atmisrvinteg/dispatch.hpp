// dispatch.hpp - serving one request frame: from the frame to the service
// function and, when the service did not answer, the answer for it.
#pragma once

#include <orv/atmi/transport.hpp>

namespace orv::srv {

// Serves one FK_CALL frame on the calling thread.
void dispatch_request(orv::atmi::Frame &f);

// true when the frame's deadline has passed (it is dropped then, logged)
bool request_expired(const orv::atmi::Frame &f);

}  // namespace orv::srv
