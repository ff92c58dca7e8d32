// test_transport_env.hpp - a fresh private domain directory per test, for
// the transport and call tests.
#pragma once

#include <gtest/gtest.h>

#include <atmi.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvtest {

class DomainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvtt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        rundir_ = base_ + "/run";
        setenv("ORV_RUNDIR", rundir_.c_str(), 1);
        unsetenv("ORV_TOUT");
        unsetenv("ORV_NODEID");
    }
    void TearDown() override
    {
        tpterm();
        std::string cmd = "rm -rf '" + base_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << base_;
    }
    bool exists(const std::string &rel) const
    {
        struct stat st;
        return lstat((rundir_ + "/" + rel).c_str(), &st) == 0;
    }

    std::string base_, rundir_;
};

}  // namespace orvtest
