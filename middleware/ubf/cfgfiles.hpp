// cfgfiles.hpp - finding and reading the configuration files of the buffer
// library (field tables, view files): search paths and line splitting.
#pragma once

#include "ubf_priv.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv::ubf {

// hash of the name maps, so that lookups take a char* without a copy
struct SvHash
{
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

// a name of letters, digits and _ that does not start with a digit
bool is_ident(const std::string &s, size_t maxlen);

// split `s` at every `sep`, dropping empty parts and surrounding blanks
std::vector<std::string> split_list(const std::string &s, char sep);

// first existing regular file `name` in the colon-separated directories of
// the environment variable `dirvar` (current directory when unset); "" when
// none. Tried paths are appended to `tried` for the error message.
std::string find_cfg_file(const char *dirvar, const std::string &name, std::string &tried);

// read a whole file into lines; false when it cannot be opened or read
bool read_lines(const std::string &path, std::vector<std::string> &lines);

// Load every file that the comma-separated list in `listvar` names, each
// found in the directories of `dirvar`, with `load(path)`. A file that is
// not found is `open_err`; otherwise the first failure of `load` is returned.
template <typename Load>
int load_cfg_files(const char *listvar, const char *dirvar, int open_err, const char *what, Load load)
{
    const char *names = getenv(listvar);
    for (const std::string &name : split_list(names ? names : "", ','))
    {
        std::string tried;
        std::string path = find_cfg_file(dirvar, name, tried);
        if (path.empty())
        {
            UBF_ERR(open_err, LEV_BAD, "%s %s not found (tried %s)", what, name.c_str(), tried.c_str());
            return -1;
        }
        if (load(path) != 0)
            return -1;
    }
    return 0;
}

// Configuration loaded once, on first need; a load that fails is tried
// again on the next need. reset() keeps the old contents alive, so that
// names handed out from them stay valid.
template <typename T>
class LazyConfig
{
public:
    // the loaded contents, or null (Berror set by `load`)
    T *get(const std::function<int(T &)> &load)
    {
        T *t = cur_.load(std::memory_order_acquire);
        if (t)
            return t;
        std::lock_guard<std::mutex> g(lock_);
        t = cur_.load(std::memory_order_relaxed);
        if (!t)
        {
            auto fresh = std::make_unique<T>();
            if (load(*fresh) != 0)
                return nullptr;
            t = fresh.release();
            cur_.store(t, std::memory_order_release);
        }
        return t;
    }
    void reset()
    {
        std::lock_guard<std::mutex> g(lock_);
        if (T *t = cur_.exchange(nullptr))
            retired_.emplace_back(t);
    }

private:
    std::mutex lock_;
    std::atomic<T *> cur_{nullptr};
    std::vector<std::unique_ptr<T>> retired_;
};

}  // namespace orv::ubf
