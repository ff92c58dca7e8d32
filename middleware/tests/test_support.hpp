// test_support.hpp - set-up shared by the C++ tests and the fuzz targets: the
// test field table and views of tests/data, quiet logs, private temporary
// directories, file contents, and the export text of a buffer as the measure
// of "the same content". Free of the test framework, so fuzz targets use it.
#pragma once

#include <atmi.h>
#include <ubf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvtest {

// Point the buffer library at the test tables (or at `fd`/`v` in `dir`);
// tables load lazily, on first use.
inline void use_test_tables(const std::string &dir = ORV_TEST_DATA_DIR, const std::string &fd = "test.fd",
                            const std::string &v = "test.v")
{
    setenv("ORV_FLDTBLDIR", dir.c_str(), 1);
    setenv("ORV_FIELDTBLS", fd.c_str(), 1);
    setenv("ORV_VIEWDIR", dir.c_str(), 1);
    setenv("ORV_VIEWFILES", v.c_str(), 1);
}

// no log lines at all (fuzz targets refuse input by the million)
inline void quiet_logs() { setenv("ORV_DEBUG", "orv=0 ubf=0 tp=0", 1); }

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory of mode 0700 under /tmp, removed with all it holds.
class TempDir
{
public:
    explicit TempDir(const std::string &prefix = "orvtest")
    {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
        {
            perror("mkdtemp");
            abort();
        }
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The printed form of a compiled boolean expression.
inline std::string printed_expr(char *tree)
{
    char *mem = nullptr;
    size_t n = 0;
    FILE *f = open_memstream(&mem, &n);
    Bboolpr(tree, f);
    fclose(f);
    std::string s(mem, n);
    free(mem);
    return s;
}

// The export text of a buffer (pointed buffers and call info included);
// false when it does not export (e.g. nested beyond the export limit).
inline bool exported(char *buf, long len, std::string &out)
{
    long olen = 0;
    char probe[1];
    if (tpexport(buf, len, probe, &olen, 0) == 0)
        return false;  // nothing fits one byte
    if (tperrno != TPELIMIT)
        return false;
    out.assign(size_t(olen), '\0');
    if (tpexport(buf, len, out.data(), &olen, 0) != 0)
        abort();  // it said how much it needs, and then did not fit
    out.resize(size_t(olen) - 1);
    return true;
}

}  // namespace orvtest
