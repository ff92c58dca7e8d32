// crypt_key.cpp - loading the encryption key. It is read again on every call
// (so a changed setting takes effect and no key stays in memory), never
// logged, and a key file that others may read, or that another user owns or
// can swap, is refused.

#include "export/crypt_key.hpp"

#include <orv/std/hex.hpp>
#include <orv/std/private_dir.hpp>

#include <atmi.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::atmi {

namespace {

using orv::PathCheck;
using orv::PathFault;

constexpr int k_hex_len = 2 * k_crypt_key_len;

// Exactly 64 hex digits, optionally followed by white space.
bool parse_hex_key(const char *text, size_t n, unsigned char *key)
{
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '\t'))
        n--;
    if (n != size_t(k_hex_len))
        return false;
    if (hex_decode(text, k_crypt_key_len, key))
        return true;
    OPENSSL_cleanse(key, k_crypt_key_len);
    return false;
}

std::string home_dir()
{
    const char *h = getenv("HOME");
    if (h != nullptr && *h != '\0')
        return h;
    struct passwd *pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// A key that another user could read or replace is no secret of ours.
bool key_path_refused(const PathCheck &c)
{
    if (c.ok())
        return false;
    orv_tpset_error(c.fault == PathFault::os_error || c.fault == PathFault::not_dir ? TPEOS : TPEPERM,
                    "the key file's directory: %s", c.message.c_str());
    return true;
}

// only our own default location is created, never a directory the user named
bool make_key_dir(const std::string &dir)
{
    return !key_path_refused(check_trusted_path(dir)) && !key_path_refused(make_private_dir(dir));
}

std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;  // the path check then refuses it
    return std::string(cwd) + "/" + path;
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Write a random key to a private temporary file and link it into place, so
// that a concurrent reader sees either no file or a complete one.
bool create_key_file(const std::string &path)
{
    unsigned char raw[k_crypt_key_len];
    char hex[k_hex_len + 2];
    if (RAND_bytes(raw, sizeof(raw)) != 1)
    {
        orv_tpset_error(TPESYSTEM, "no random numbers for a new encryption key");
        return false;
    }
    for (int i = 0; i < k_crypt_key_len; i++)
        hex_byte(raw[i], hex + 2 * i);
    hex[k_hex_len] = '\n';
    OPENSSL_cleanse(raw, sizeof(raw));
    std::string tmp = dir_of(path) + "/.cryptkey.XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
    {
        OPENSSL_cleanse(hex, sizeof(hex));
        orv_tpset_error(TPEOS, "cannot create the key file %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0 && write(fd, hex, k_hex_len + 1) == k_hex_len + 1 && fsync(fd) == 0;
    int err = errno;
    OPENSSL_cleanse(hex, sizeof(hex));
    close(fd);
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    {
        ok = false;
        err = errno;
    }
    unlink(tmp.c_str());
    if (!ok)
    {
        orv_tpset_error(TPEOS, "cannot create the key file %s: %s", path.c_str(), strerror(err));
        return false;
    }
    ORV_LOGO(log_info, "created a new encryption key file %s", path.c_str());
    return true;
}

// 1 loaded, 0 no such file, -1 error (tperrno set)
int read_key_file(const std::string &path, unsigned char *key)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        if (errno == ENOENT)
            return 0;
        orv_tpset_error(TPEOS, "cannot open the key file %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(fd);
        orv_tpset_error(TPEOS, "the key file %s is not a regular file", path.c_str());
        return -1;
    }
    if (st.st_uid != geteuid())
    {
        close(fd);
        orv_tpset_error(TPEPERM, "the key file %s belongs to %s, not to this user (%s)", path.c_str(),
                        describe_uid(st.st_uid).c_str(), describe_uid(geteuid()).c_str());
        return -1;
    }
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH))
    {
        close(fd);
        orv_tpset_error(TPEPERM, "the key file %s is open to other users (mode %03o); it must be 0600", path.c_str(),
                        unsigned(st.st_mode & 0777));
        return -1;
    }
    char text[k_hex_len + 16];
    ssize_t n = read(fd, text, sizeof(text));
    close(fd);
    bool ok = n > 0 && parse_hex_key(text, size_t(n), key);
    OPENSSL_cleanse(text, sizeof(text));
    if (!ok)
    {
        orv_tpset_error(TPEINVAL, "the key file %s does not hold a key of 64 hex digits", path.c_str());
        return -1;
    }
    return 1;
}

}  // namespace

bool crypt_key_load(unsigned char key[k_crypt_key_len])
{
    const char *env = getenv("ORV_CRYPTKEY");
    if (env != nullptr && *env != '\0')
    {
        if (!parse_hex_key(env, strlen(env), key))
        {
            orv_tpset_error(TPEINVAL, "ORV_CRYPTKEY must be 64 hex digits");
            return false;
        }
        return true;
    }
    const char *file = getenv("ORV_CRYPTKEY_FILE");
    std::string path;
    if (file != nullptr && *file != '\0')
    {
        path = file;
    }
    else
    {
        std::string home = home_dir();
        if (home.empty())
        {
            orv_tpset_error(TPEOS, "no home directory for the key file; set ORV_CRYPTKEY or ORV_CRYPTKEY_FILE");
            return false;
        }
        home = absolute(home);
        if (!make_key_dir(home + "/.config") || !make_key_dir(home + "/.config/orvane"))
            return false;
        path = home + "/.config/orvane/cryptkey";
    }
    path = absolute(path);
    if (key_path_refused(check_trusted_path(path)))
        return false;
    int rc = read_key_file(path, key);
    if (rc == 0)
    {
        if (!create_key_file(path))
            return false;
        rc = read_key_file(path, key);
        if (rc == 0)
            orv_tpset_error(TPEOS, "the key file %s vanished after it was created", path.c_str());
    }
    return rc == 1;
}

}  // namespace orv::atmi
