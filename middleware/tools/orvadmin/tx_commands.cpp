// tx_commands.cpp - orvadmin transactions [--recover] [--rollback|--commit
// XID]: the transaction branches left in the queue spaces of ORV_QDIR, their
// recovery, and an operator's decision on a branch that cannot wait for its
// coordinator. Opening a space finishes the branches of coordinators that
// are gone; what is listed afterwards belongs to transactions still running.
#include "tx_commands.hpp"

#include "queue_commands.hpp"
#include "text_table.hpp"

#include <orv/atmi/queue.hpp>
#include <orv/atmi/tran.hpp>

#include <nlohmann/json.hpp>

#include <set>

namespace orv::admin {

namespace q = orv::atmi::queue;
using nlohmann::json;

// Parses the command's arguments, optionally decides one transaction by hand, then lists the
// branches of the chosen queue spaces as a table or JSON. The decision runs before the listing, so
// the rows show the state after it. While listing, tx_command gathers the transaction identifiers
// still in use, and the clean-up of the decision log at the end relies on that set being complete.
// A failed decision ends the command, whereas a space that cannot be listed only turns the exit
// code to 1.
const char TX_USAGE[] = "  transactions [SPACE] [--recover] [DECISION]\n"
                        "                        transaction branches in the queue spaces (ORV_QDIR, or\n"
                        "                        SPACE): space, transaction, state, coordinator, messages;\n"
                        "                        every branch of a coordinator that is gone is finished\n"
                        "                        first (committed if its decision was logged, else rolled\n"
                        "                        back); --recover also drops decision-log records that\n"
                        "                        no branch needs any more; DECISION, --rollback XID or\n"
                        "                        --commit XID, decides transaction XID's branches by\n"
                        "                        hand (commit: prepared ones only); a coordinator that\n"
                        "                        decided otherwise gets TPEHEURISTIC\n";

namespace {

const char TX_SYNTAX[] = "orvadmin: usage: transactions [SPACE] [--recover] [--rollback XID | --commit XID]\n";

// Decide XID's branch in each of `spaces` that has one; how many, -1 after
// an error (reported on err).
long decide(const std::set<std::string> &spaces, const std::string &xid, bool commit, std::ostream &out,
            std::ostream &err)
{
    // Counts spaces, not messages: a transaction with an open branch in two of three spaces gives
    // 2. The caller treats 0 as an error of its own.
    long n = 0;
    for (auto &space : spaces)
    {
        std::vector<q::BranchInfo> bs;
        TPQCTL c{};
        // The error text prefers the queue diagnostic and falls back to tperrno when diagmsg is
        // empty.
        if (!q::list_branches(space.c_str(), bs, &c))
        {
            err << "orvadmin: queue space [" << space << "]: " << (c.diagmsg[0] ? c.diagmsg : tpstrerror(tperrno))
                << "\n";
            // Stops at the first failure. Spaces earlier in the set have already been decided and
            // reported by then, so -1 does not mean that nothing changed.
            return -1;
        }
        bool has = false;
        // Branches in another state do not count, so a space that holds only such branches of this
        // transaction is skipped rather than decided again.
        for (auto &b : bs)
            has = has || (b.xid == xid && (b.state == q::BS_ACTIVE || b.state == q::BS_PREPARED));
        if (!has)
            continue;
        if (!q::branch_end(space.c_str(), xid, commit ? q::BranchOp::decide_commit : q::BranchOp::decide_rollback, &c))
        {
            err << "orvadmin: queue space [" << space << "]: " << (c.diagmsg[0] ? c.diagmsg : tpstrerror(tperrno))
                << "\n";
            return -1;
        }
        out << "queue space " << space << ": transaction " << xid << (commit ? " committed" : " rolled back")
            << " by hand\n";
        n++;
    }
    return n;
}

}  // namespace

// The whole argument list is parsed before the queue directory is looked up, so a usage error (2)
// leaves the spaces and the log untouched.
int tx_command(const std::string &cmd, const std::vector<std::string> &args, const Options &o, std::ostream &out,
               std::ostream &err)
{
    if (cmd != "transactions")
        return -1;
    bool recover = false;
    std::string only;  // one space, or all of ORV_QDIR
    std::string decide_xid;
    bool decide_commit = false;
    for (size_t i = 0; i < args.size(); i++)
    {
        const std::string &a = args[i];
        if (a == "--recover")
            recover = true;
        else if ((a == "--rollback" || a == "--commit") && decide_xid.empty() && i + 1 < args.size())
        {
            // A decision is accepted once, and only with an argument after it; the empty
            // decide_xid doubles as the mark that none was given yet.
            decide_commit = a == "--commit";
            // The reference a was bound before i moves on, so it still names the option in the
            // message below, while the loop skips the identifier.
            decide_xid = args[++i];
            if (!orv::atmi::tx::valid_transaction_id(decide_xid))
            {
                err << "orvadmin: " << a << ": \"" << decide_xid << "\" is not a transaction identifier\n";
                return 2;
            }
        }
        else if (only.empty() && q::valid_space_name(a.c_str()))
            only = a;
        else
        {
            err << TX_SYNTAX;
            return 2;
        }
    }
    TPQCTL ctl{};
    std::string dir = q::qdir(&ctl);
    // An empty directory name is how qdir reports failure. This is checked even when a single
    // space was named.
    if (dir.empty())
    {
        err << "orvadmin: " << ctl.diagmsg << "\n";
        return 1;
    }
    int rc = 0;
    std::set<std::string> needed;  // XIDs that still have a branch somewhere
    TextTable t({"SPACE", "TRANSACTION", "STATE", "COORDINATOR", "MESSAGES"});
    json arr = json::array();
    // Both cases give a set, so decide and the listing below walk the same spaces in the same
    // sorted order.
    std::set<std::string> spaces = only.empty() ? space_files(dir) : std::set<std::string>{only};
    if (!decide_xid.empty())
    {
        // With JSON output the notes go to err, so that out carries nothing but the array.
        std::ostream &note = o.json ? err : out;
        long n = decide(spaces, decide_xid, decide_commit, note, err);
        if (n < 0)
            return 1;
        // No space had an open branch of this transaction. Ending here with 1 keeps a mistyped
        // identifier from looking like a decision that was carried out.
        if (n == 0)
        {
            err << "orvadmin: transaction " << decide_xid << " has no "
                << (decide_commit ? "prepared" : "active or prepared") << " branch in "
                << (only.empty() ? "the queue spaces of " + dir : "queue space " + only) << "\n";
            return 1;
        }
    }
    for (auto &space : spaces)
    {
        std::vector<q::BranchInfo> bs;
        TPQCTL c{};
        if (!q::list_branches(space.c_str(), bs, &c))  // opening the space recovers it
        {
            err << "orvadmin: queue space [" << space << "]: " << failure_text(c) << "\n";
            // The remaining spaces are still listed, but the non-zero rc also blocks the log
            // clean-up below, because the branches of this space are missing from needed.
            rc = 1;
            continue;
        }
        for (auto &b : bs)
        {
            // Recorded whatever the state of the branch or its coordinator, since the clean-up
            // must keep the record of a transaction that is still listed anywhere.
            needed.insert(b.xid);
            const char *state = q::branch_state_text(b.state);
            const char *coord = orv::atmi::tx::coordinator_running(b.xid) ? "running" : "gone";
            if (o.json)
                arr.push_back(
                    {{"space", space}, {"xid", b.xid}, {"state", state}, {"coordinator", coord}, {"messages", b.rows}});
            else
                t.add({space, b.xid, state, coord, std::to_string(b.rows)});
        }
    }
    // a record may be needed by a space not looked at
    if (recover && rc == 0 && only.empty())
    {
        long dropped = orv::atmi::tx::drop_finished_records(needed);
        if (dropped < 0)
        {
            err << "orvadmin: transaction log: " << tpstrerror(tperrno) << "\n";
            rc = 1;
        }
        else if (!o.json)
            out << dropped << " finished decision-log records dropped\n";
    }
    // Printed even when rc is 1, with the rows that could be read; without any rows the JSON
    // output is an empty array.
    if (o.json)
        out << arr.dump(2) << "\n";
    else
        t.print(out);
    return rc;
}

}  // namespace orv::admin
