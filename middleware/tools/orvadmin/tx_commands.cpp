// tx_commands.cpp - orvadmin transactions [--recover]: the transaction
// branches left in the queue spaces of ORV_QDIR, and their recovery. Opening
// a space finishes the branches of coordinators that are gone; what is
// listed afterwards belongs to transactions still running.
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

const char TX_USAGE[] = "  transactions [SPACE] [--recover]\n"
                        "                        transaction branches in the queue spaces (ORV_QDIR, or\n"
                        "                        SPACE): space, transaction, state, coordinator, messages;\n"
                        "                        every branch of a coordinator that is gone is finished\n"
                        "                        first (committed if its decision was logged, else rolled\n"
                        "                        back); --recover also drops decision-log records that\n"
                        "                        no branch needs any more\n";

int tx_command(const std::string &cmd, const std::vector<std::string> &args, const Options &o, std::ostream &out,
               std::ostream &err)
{
    if (cmd != "transactions")
        return -1;
    bool recover = false;
    std::string only;  // one space, or all of ORV_QDIR
    for (auto &a : args)
    {
        if (a == "--recover")
            recover = true;
        else if (only.empty() && q::valid_space_name(a.c_str()))
            only = a;
        else
        {
            err << "orvadmin: usage: transactions [SPACE] [--recover]\n";
            return 2;
        }
    }
    TPQCTL ctl{};
    std::string dir = q::qdir(&ctl);
    if (dir.empty())
    {
        err << "orvadmin: " << ctl.diagmsg << "\n";
        return 1;
    }
    int rc = 0;
    std::set<std::string> needed;  // XIDs that still have a branch somewhere
    TextTable t({"SPACE", "TRANSACTION", "STATE", "COORDINATOR", "MESSAGES"});
    json arr = json::array();
    std::set<std::string> spaces = only.empty() ? space_files(dir) : std::set<std::string>{only};
    for (auto &space : spaces)
    {
        std::vector<q::BranchInfo> bs;
        TPQCTL c{};
        if (!q::list_branches(space.c_str(), bs, &c))  // opening the space recovers it
        {
            err << "orvadmin: queue space [" << space << "]: " << failure_text(c) << "\n";
            rc = 1;
            continue;
        }
        for (auto &b : bs)
        {
            needed.insert(b.xid);
            const char *state = b.prepared ? "prepared" : "active";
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
    if (o.json)
        out << arr.dump(2) << "\n";
    else
        t.print(out);
    return rc;
}

}  // namespace orv::admin
