// pattern.hpp - POSIX extended regular expressions matched against a whole
// text: event names, STRING event filters and broadcast targets.
#pragma once

#include <regex.h>

#include <string>

namespace orv::atmi {

class Pattern
{
public:
    Pattern() = default;
    Pattern(const Pattern &) = delete;
    Pattern &operator=(const Pattern &) = delete;
    ~Pattern();

    // false with the compiler's reason in `why` when `expr` is not a valid
    // extended regular expression.
    bool compile(const std::string &expr, std::string &why);
    bool compiled() const { return ok_; }
    // The whole of `text` matches (false when not compiled).
    bool matches(const char *text) const;

private:
    regex_t re_{};
    bool ok_ = false;
};

}  // namespace orv::atmi
