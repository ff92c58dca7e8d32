// last_error.cpp - the per-thread last error of an error family and the
// reason it was set for (see orv/std/last_error.hpp).
#include <orv/std/last_error.hpp>

#include <cstdio>

namespace orv {

void LastError::set(int err, const char *fmt, va_list ap)
{
    code = err;
    reason_code_ = err;
    reason_.clear();
    if (fmt == nullptr)
        return;
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    reason_ = buf;
}

void LastError::set(int err)
{
    code = err;
    reason_code_ = err;
    reason_.clear();
}

const char *LastError::reason() const { return code == reason_code_ ? reason_.c_str() : ""; }

const char *LastError::text(int err, const char *generic)
{
    // A direct assignment of another number leaves the reason behind: it is
    // only shown while the number is still the one it was given with.
    if (err == 0 || err != code || err != reason_code_ || reason_.empty())
        return generic;
    text_ = generic;
    text_ += ": ";
    text_ += reason_;
    return text_.c_str();
}

void LastError::restore(Saved s)
{
    code = s.code;
    reason_code_ = s.reason_code;
    reason_ = std::move(s.reason);
}

}  // namespace orv
