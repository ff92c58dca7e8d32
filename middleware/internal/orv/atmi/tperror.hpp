// tperror.hpp - the thread's XATMI error for the layers above the client
// library: set it with orv_tpset_error (atmi.h), which keeps the reason that
// tpstrerror shows; keep it across clean-up with KeepTpError.
#pragma once

#include <orv/std/last_error.hpp>

namespace orv::atmi {

// the calling thread's tperrno and its reason
orv::LastError &tperror_state();

// keeps the thread's XATMI error across clean-up code
class KeepTpError : public orv::KeepLastError
{
public:
    KeepTpError() : KeepLastError(tperror_state()) {}
};

}  // namespace orv::atmi
