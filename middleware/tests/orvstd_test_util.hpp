// orvstd_test_util.hpp - helpers of the logger tests: file contents and a
// fixture with a private directory and a logger reset to its defaults.
#pragma once

#include <gtest/gtest.h>

#include <orvstd.h>

#include "logger.hpp"
#include "test_support.hpp"

#include <cstdlib>
#include <memory>
#include <string>

using orvtest::slurp;

inline bool has(const std::string &path, const std::string &text)
{
    return slurp(path).find(text) != std::string::npos;
}

class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tmp = std::make_unique<orvtest::TempDir>("orvstd_test");
        dir = tmp->path();
        unsetenv("ORV_DEBUG");
        unsetenv("ORV_DEBUG_CONF");
        orv_dbg_init();
        orv::dbg_reload();
    }
    void TearDown() override
    {
        tplogclosereqfile();
        tplogclosethread();
        unsetenv("ORV_DEBUG");
        unsetenv("ORV_DEBUG_CONF");
        orv::dbg_reload();
        tmp.reset();
    }
    std::unique_ptr<orvtest::TempDir> tmp;
    std::string dir;
};
