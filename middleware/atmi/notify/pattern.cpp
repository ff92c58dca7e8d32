// pattern.cpp - whole-text matching of POSIX extended regular expressions.
#include "notify/pattern.hpp"

namespace orv::atmi {

Pattern::~Pattern()
{
    if (ok_)
        regfree(&re_);
}

bool Pattern::compile(const std::string &expr, std::string &why)
{
    if (ok_)
    {
        regfree(&re_);
        ok_ = false;
    }
    // Anchored as a group, so that "a|b" means the whole text is a or b.
    std::string whole = "^(" + expr + ")$";
    int rc = regcomp(&re_, whole.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0)
    {
        char msg[256];
        regerror(rc, &re_, msg, sizeof msg);
        why = msg;
        return false;
    }
    ok_ = true;
    return true;
}

bool Pattern::matches(const char *text) const { return ok_ && regexec(&re_, text, 0, nullptr, 0) == 0; }

}  // namespace orv::atmi
