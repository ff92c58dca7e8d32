// last_error.hpp - the per-thread last error of one error family (XATMI, UBF,
// standard library): its number and the reason it was set for. The family's
// strerror gives the reason with the generic text while that error is still
// the thread's last one, so a caller learns why without reading the log.
#pragma once

#include <cstdarg>
#include <string>

namespace orv {

class LastError
{
public:
    // The family's error number. Its _addr() function hands out this address;
    // code that assigns it directly sets no reason, so it should use set().
    int code = 0;

    // Set the number and the reason formatted from fmt (null: no reason).
    void set(int err, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
    // Set the number without a reason (a reason given before no longer applies).
    void set(int err);

    // The reason of the current error, "" when it has none.
    const char *reason() const;
    // `generic`, followed by ": " and the reason when `err` is the thread's
    // current error and was set with one. Valid until the next call on this
    // thread; `generic` must not be a text returned by this function.
    const char *text(int err, const char *generic);

    // Everything about the current error, to put back after clean-up code
    // that may set errors of its own.
    struct Saved
    {
        int code;
        int reason_code;
        std::string reason;
    };
    Saved save() const { return Saved{code, reason_code_, reason_}; }
    void restore(Saved s);

private:
    int reason_code_ = 0;  // the number the reason was given with
    std::string reason_;
    std::string text_;
};

// Puts an error (number and reason) back as it was when this ends, so that
// clean-up after a failure cannot replace the reason the caller gets.
class KeepLastError
{
public:
    explicit KeepLastError(LastError &e) : e_(e), saved_(e.save()) {}
    ~KeepLastError() { e_.restore(std::move(saved_)); }
    KeepLastError(const KeepLastError &) = delete;
    KeepLastError &operator=(const KeepLastError &) = delete;

private:
    LastError &e_;
    LastError::Saved saved_;
};

}  // namespace orv
