// exceptions.h - the module's internal exception classes. Each carries the
// middleware's error number of its family and the message text; the
// translator in orvane.cpp turns them into the Python exception types.
#pragma once

#include <exception>
#include <string>

#include <atmi.h>

// Pairs an error number with a message that is copied at construction, so later middleware calls
// cannot alter it. The pointer from what() lives only as long as the exception object.
// qm_exception derives from atmi_exception, while the other two classes share only std::exception
// with them.
class atmi_exception : public std::exception
{
public:
    explicit atmi_exception(int code) : code_(code), message_(tpstrerror(code)) {}
    virtual ~atmi_exception() {}
    virtual const char *what() const noexcept override { return message_.c_str(); }
    int code() const noexcept { return code_; }

protected:
    // Lets a derived class supply its own text where tpstrerror does not know the code.
    atmi_exception(int code, const std::string &message) : code_(code), message_(message) {}

private:
    int code_;
    std::string message_;
};

// A handler for atmi_exception also catches this class, so code that tells them apart must test
// for qm_exception first.
class qm_exception : public atmi_exception
{
public:
    explicit qm_exception(int code) : atmi_exception(code, qmstrerror(code)) {}
    // A null text becomes an empty message, because a std::string must not be built from a null
    // pointer.
    qm_exception(int code, const char *text) : atmi_exception(code, text ? text : "") {}
    static const char *qmstrerror(int code);
};

class ubf_exception : public std::exception
{
public:
    explicit ubf_exception(int code) : code_(code), message_(Bstrerror(code)) {}
    virtual ~ubf_exception() {}
    virtual const char *what() const noexcept override { return message_.c_str(); }
    int code() const noexcept { return code_; }

private:
    int code_;
    std::string message_;
};

class orvstd_exception : public std::exception
{
public:
    explicit orvstd_exception(int code) : code_(code), message_(Nstrerror(code)) {}
    virtual ~orvstd_exception() {}
    virtual const char *what() const noexcept override { return message_.c_str(); }
    int code() const noexcept { return code_; }

private:
    int code_;
    std::string message_;
};
