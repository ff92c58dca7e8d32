// qbranch.hpp - the branch operations on an open space that enqueue, dequeue
// and the space's opening use (the public ones are in orv/atmi/queue.hpp).
#pragma once

#include "queue/qspace.hpp"

namespace orv::atmi::queue {

// Record that transaction `xid` has work in the space, inside the caller's
// write transaction.
bool branch_mark(Space &sp, const std::string &xid, TPQCTL *ctl, const char *what);
bool branch_end_in(Space &sp, const std::string &xid, BranchOp op, TPQCTL *ctl);
bool branches_in(Space &sp, std::vector<BranchInfo> &out, TPQCTL *ctl);
// Finish the branches whose coordinator is gone; how many, -1 on failure.
long recover_branches(Space &sp, TPQCTL *ctl);

}  // namespace orv::atmi::queue
