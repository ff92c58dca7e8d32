// buffer_registry.hpp - bookkeeping of live typed buffers, used only by the
// allocation and free paths (lookups go through find_buffer).
#pragma once

#include "buffers/buffer_int.hpp"

namespace orv::atmi {

void registry_setup_fork();
void registry_add(BufHdr *h);
// remove p; false when it was not live
bool registry_take(const char *p);

}  // namespace orv::atmi
