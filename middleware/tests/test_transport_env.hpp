// test_transport_env.hpp - a fresh private domain directory per test, for
// the transport and call tests.
#pragma once

#include <gtest/gtest.h>

#include <atmi.h>

#include "test_support.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvtest {

// Gives each test its own temporary directory and points ORV_RUNDIR at "run" below it, a path this
// class only names and does not create. Clearing ORV_TOUT and ORV_NODEID keeps the caller's
// environment out of the test.
class DomainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tmp_ = std::make_unique<orvtest::TempDir>("orvtt");
        base_ = tmp_->path();
        rundir_ = base_ + "/run";
        setenv("ORV_RUNDIR", rundir_.c_str(), 1);
        unsetenv("ORV_TOUT");
        unsetenv("ORV_NODEID");
    }
    void TearDown() override
    {
        // Must come before the directory under it is removed.
        tpterm();
        tmp_.reset();
    }
    bool exists(const std::string &rel) const
    {
        struct stat st;
        return lstat((rundir_ + "/" + rel).c_str(), &st) == 0;
    }

    std::unique_ptr<orvtest::TempDir> tmp_;
    std::string base_, rundir_;
};

}  // namespace orvtest
