// tx_commands.cpp - orvadmin transactions [--recover]: the transaction
// branches left in the queue spaces of ORV_QDIR, and their recovery. Opening
// a space finishes the branches of coordinators that are gone; what is
// listed afterwards belongs to transactions still running.
#include "tx_commands.hpp"

#include "text_table.hpp"

#include <orv/atmi/queue.hpp>
#include <orv/atmi/tran.hpp>

#include <nlohmann/json.hpp>

#include <dirent.h>

#include <set>

namespace orv::admin {

namespace q = orv::atmi::queue;
using nlohmann::json;

const char TX_USAGE[] = "  transactions [--recover]\n"
                        "                        transaction branches in the queue spaces (ORV_QDIR):\n"
                        "                        space, transaction, state, coordinator, messages; every\n"
                        "                        branch of a coordinator that is gone is finished first\n"
                        "                        (committed if its decision was logged, else rolled\n"
                        "                        back); --recover also drops decision-log records that\n"
                        "                        no branch needs any more\n";

namespace {

std::set<std::string> space_files(const std::string &dir)
{
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str()))
    {
        while (dirent *e = readdir(d))
        {
            std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".qs") == 0 &&
                q::valid_space_name(n.substr(0, n.size() - 3).c_str()))
                out.insert(n.substr(0, n.size() - 3));
        }
        closedir(d);
    }
    return out;
}

}  // namespace

int tx_command(const std::string &cmd, const std::vector<std::string> &args, const Options &o, std::ostream &out,
               std::ostream &err)
{
    if (cmd != "transactions")
        return -1;
    bool recover = false;
    for (auto &a : args)
    {
        if (a != "--recover")
        {
            err << "orvadmin: transactions takes only --recover\n";
            return 2;
        }
        recover = true;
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
    for (auto &space : space_files(dir))
    {
        std::vector<q::BranchInfo> bs;
        TPQCTL c{};
        if (!q::list_branches(space.c_str(), bs, &c))  // opening the space recovers it
        {
            err << "orvadmin: queue space [" << space << "]: " << (c.diagmsg[0] ? c.diagmsg : tpstrerror(tperrno))
                << "\n";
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
    if (recover && rc == 0)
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
