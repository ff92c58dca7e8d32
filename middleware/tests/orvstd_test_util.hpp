// orvstd_test_util.hpp - helpers of the logger tests: file contents and a
// fixture with a private directory and a logger reset to its defaults.
#pragma once

#include <gtest/gtest.h>

#include <orvstd.h>

#include "logger.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool has(const std::string &path, const std::string &text)
{
    return slurp(path).find(text) != std::string::npos;
}

class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvstd_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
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
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir;
};
