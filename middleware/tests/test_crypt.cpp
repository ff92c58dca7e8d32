// test_crypt.cpp - tpencrypt/tpdecrypt: round trips in both forms, exact
// output sizes, tampering and truncation refused, the key from the setting
// or from a private key file made on first use, and no key in the log.

#include <atmi.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// 64 hex digits, lower case in the first half and upper case in the second, so each round trip
// made with it also shows that both cases are read.
const char *const k_key = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
// A second well-formed key. Data made under k_key must be refused under it because the key
// differs, not because the setting is malformed.
const char *const k_other = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Gives each test a scratch directory and a known key in the environment, and puts the three
// variables back afterwards. Tests may therefore change them freely, and those about key files
// start by unsetting ORV_CRYPTKEY.
class Crypt : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *v : {"ORV_CRYPTKEY", "ORV_CRYPTKEY_FILE", "HOME"})
        {
            const char *x = getenv(v);
            // "\x01" stands for a variable that was not set, so that TearDown can tell it from one
            // set to the empty string and unset it again.
            saved_.emplace_back(v, x ? std::string(x) : std::string("\x01"));
        }
        tmp_ = std::make_unique<orvtest::TempDir>("orv_crypt");
        dir_ = tmp_->path();
        setenv("ORV_CRYPTKEY", k_key, 1);
        unsetenv("ORV_CRYPTKEY_FILE");
    }

    void TearDown() override
    {
        for (auto &[k, v] : saved_)
        {
            if (v == "\x01")
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        tmp_.reset();
    }

    // bytes form; empty optional on failure
    static bool enc(const std::string &in, std::string &out, long flags = 0)
    {
        // The binary form is 20 bytes longer than its input. The text form is 4 characters for
        // each started group of 3 bytes, plus a NUL: for 9 bytes in, (9 + 22) / 3 = 10 groups, 40
        // characters, 41 with the NUL.
        long need = flags ? 4 * ((long(in.size()) + 22) / 3) + 1 : long(in.size()) + 20;
        out.assign(size_t(need), '\0');
        long olen = need;
        // On failure tperrno is left for the caller to check.
        if (tpencrypt(const_cast<char *>(in.data()), long(in.size()), out.data(), &olen, flags) != 0)
            return false;
        EXPECT_EQ(olen, need);  // the whole area, exactly
        // The length reported for the text form counts the NUL, which is dropped here so that the
        // string holds just the Base64 characters.
        out.resize(size_t(flags ? olen - 1 : olen));
        return true;
    }

    static bool dec(const std::string &in, std::string &out, long flags = 0)
    {
        // Encrypted data is longer than its plaintext, so an area of the input's size is enough.
        // The extra byte keeps the area from being empty when the input is.
        out.assign(in.size() + 1, '\0');
        long olen = long(out.size());
        // A failed call returns before the resize, so out still shows the whole area and a caller
        // can look for plaintext left in it.
        if (tpdecrypt(const_cast<char *>(in.data()), long(in.size()), out.data(), &olen, flags) != 0)
            return false;
        out.resize(size_t(flags ? olen - 1 : olen));
        return true;
    }

    std::unique_ptr<orvtest::TempDir> tmp_;
    std::string dir_;
    // Name and earlier value of each variable, with "\x01" as the value of one that was unset.
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Crypt, RoundTripsInBothForms)
{
    // Covers no data at all, lengths on both sides of 16, zero bytes, bytes that are not UTF-8,
    // and a large input.
    std::vector<std::string> inputs = {
        "", "a", std::string(15, 'x'), std::string(16, '\0'), "caf\xc3\xa9 \xff\xfe", std::string(100000, 'q')};
    for (const std::string &in : inputs)
    {
        for (long flags : {0L, long(TPEX_STRING)})
        {
            if (flags && in.find('\0') != std::string::npos)
                continue;  // the text form is for text
            std::string c1, c2, back;
            ASSERT_TRUE(enc(in, c1, flags)) << tpstrerror(tperrno);
            ASSERT_TRUE(enc(in, c2, flags));
            EXPECT_NE(c1, c2);  // a fresh nonce every time
            // Also shows that the NUL was cut off at the right place, since a zero byte is outside
            // this alphabet.
            if (flags)
                EXPECT_EQ(c1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                          std::string::npos);
            ASSERT_TRUE(dec(c1, back, flags)) << tpstrerror(tperrno);
            EXPECT_EQ(back, in);
        }
    }
}

TEST_F(Crypt, TamperedTruncatedOrForeignDataIsRefused)
{
    const std::string secret = "the plaintext to protect";
    std::string c, back;
    ASSERT_TRUE(enc(secret, c));
    // 24 bytes of plaintext give 44 encrypted ones. Flipping the lowest and the highest bit of
    // each byte in turn leaves no position, overhead included, where a change could pass
    // unnoticed.
    for (size_t i = 0; i < c.size(); i++)
    {
        for (unsigned char bit : {0x01, 0x80})
        {
            std::string t = c;
            t[i] ^= char(bit);
            // Cleared first, so that the check below cannot be met by an error left from the round
            // before.
            tperrno = 0;
            ASSERT_FALSE(dec(t, back)) << i;
            ASSERT_EQ(tperrno, TPEINVAL);
            ASSERT_EQ(back.find("plaintext"), std::string::npos);  // nothing decrypted is left
        }
    }
    // Cuts at each length from 0 to 43, which includes pieces shorter than the 20 bytes of
    // overhead.
    for (size_t n = 0; n < c.size(); n++)
    {
        ASSERT_FALSE(dec(c.substr(0, n), back)) << n;
        ASSERT_EQ(tperrno, TPEINVAL);
    }
    EXPECT_FALSE(dec(c + "x", back));
    setenv("ORV_CRYPTKEY", k_other, 1);
    EXPECT_FALSE(dec(c, back));
    EXPECT_EQ(tperrno, TPEINVAL);
    // the text form: not Base64, or Base64 of something altered
    setenv("ORV_CRYPTKEY", k_key, 1);
    std::string t;
    ASSERT_TRUE(enc(secret, t, TPEX_STRING));
    // The text is 60 characters. Without its last 4 it is still valid Base64, but of 42 bytes
    // instead of 44; with "A" added its length is no multiple of 4; "!!!!" is outside the
    // alphabet; "AAAA" decodes to 3 bytes, too few for the overhead.
    for (const std::string &bad : {t.substr(0, t.size() - 4), t + "A", "!!!!" + t.substr(4), std::string("AAAA")})
    {
        EXPECT_FALSE(dec(bad, back, TPEX_STRING)) << bad;
        EXPECT_EQ(tperrno, TPEINVAL);
    }
}

TEST_F(Crypt, SmallAreasAndBadArguments)
{
    char in[10] = "123456789";
    char out[64];
    // One byte short, so the call must fail and put the needed size, 29, in olen.
    long olen = 28;  // 9 + 20 needed
    EXPECT_EQ(tpencrypt(in, 9, out, &olen, 0), -1);
    EXPECT_EQ(tperrno, TPELIMIT);
    EXPECT_EQ(olen, 29);
    olen = 40;  // Base64 of 29 bytes is 40 characters, plus the NUL
    EXPECT_EQ(tpencrypt(in, 9, out, &olen, TPEX_STRING), -1);
    EXPECT_EQ(olen, 41);
    // This call succeeds and leaves 29 valid bytes in out for the decryption below.
    olen = sizeof(out);
    ASSERT_EQ(tpencrypt(in, 9, out, &olen, 0), 0);
    char plain[16];
    // One byte less than the 9 of plaintext. Decryption reports the size it needs in the same way
    // as encryption.
    long plen = 8;
    EXPECT_EQ(tpdecrypt(out, 29, plain, &plen, 0), -1);
    EXPECT_EQ(tperrno, TPELIMIT);
    EXPECT_EQ(plen, 9);
    struct
    {
        char *in;
        long ilen;
        char *out;
        // Says whether a length pointer is passed at all; the variable it points to is made afresh
        // for each case.
        bool olen;
        long flags;
    } bad[] = {{nullptr, 3, out, true, 0},
               {in, -1, out, true, 0},
               {in, 3, nullptr, true, 0},
               {in, 3, out, false, 0},
               {in, 3, out, true, 0x1}};
    for (auto &b : bad)
    {
        long l = sizeof(out);
        tperrno = 0;
        EXPECT_EQ(tpencrypt(b.in, b.ilen, b.out, b.olen ? &l : nullptr, b.flags), -1);
        EXPECT_EQ(tperrno, TPEINVAL);
        EXPECT_EQ(tpdecrypt(b.in, b.ilen, b.out, b.olen ? &l : nullptr, b.flags), -1);
        EXPECT_EQ(tperrno, TPEINVAL);
    }
}

TEST_F(Crypt, MalformedKeySettingIsRefused)
{
    std::string c;
    // Too short, one digit short at 63, one too many at 65, and the right length with two
    // characters that are not hex digits.
    for (std::string k : {std::string("abc"), std::string(k_key).substr(1), std::string(k_key) + "0",
                          "zz" + std::string(k_key).substr(2)})
    {
        setenv("ORV_CRYPTKEY", k.c_str(), 1);
        tperrno = 0;
        EXPECT_FALSE(enc("x", c)) << k;
        EXPECT_EQ(tperrno, TPEINVAL);
    }
}

TEST_F(Crypt, KeyFileIsMadePrivateOnFirstUseAndReused)
{
    unsetenv("ORV_CRYPTKEY");
    // With neither a key nor a key file named, the key's place is worked out from HOME, so HOME is
    // moved into the scratch directory.
    setenv("HOME", dir_.c_str(), 1);
    std::string c, back;
    ASSERT_TRUE(enc("hello", c)) << tpstrerror(tperrno);
    std::string path = dir_ + "/.config/orvane/cryptkey";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ + "/.config/orvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // 64 hex digits and a newline.
    EXPECT_EQ(text.size(), 65u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef\n"), std::string::npos);
    ASSERT_TRUE(dec(c, back));  // same key the second time
    EXPECT_EQ(back, "hello");
    // the same key given as the setting decrypts it too
    setenv("ORV_CRYPTKEY", text.substr(0, 64).c_str(), 1);
    ASSERT_TRUE(dec(c, back));
    // The setting must go again, or the checks below would not reach the key file.
    unsetenv("ORV_CRYPTKEY");

    // a key file others can read is refused; so is one that holds no key
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_FALSE(dec(c, back));
    EXPECT_EQ(tperrno, TPEPERM);
    // Private again, so that the next refusal comes from the contents and not from the mode.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    {
        // The inner block closes the stream, so the new contents are on file before enc reads
        // them.
        std::ofstream w(path, std::ios::trunc);
        w << "not a key\n";
    }
    EXPECT_FALSE(enc("x", c));
    EXPECT_EQ(tperrno, TPEINVAL);
}

TEST_F(Crypt, NamedKeyFileIsCreatedOnlyInAnExistingDirectory)
{
    unsetenv("ORV_CRYPTKEY");
    std::string path = dir_ + "/mykey";
    setenv("ORV_CRYPTKEY_FILE", path.c_str(), 1);
    // HOME names a directory that does not exist, so any use of the default place would show up as
    // its creation.
    setenv("HOME", (dir_ + "/nohome").c_str(), 1);
    std::string c;
    ASSERT_TRUE(enc("x", c)) << tpstrerror(tperrno);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(stat((dir_ + "/nohome").c_str(), &st), 0);  // the default place is left alone
    // Unlike the default place, whose directories are made when needed, a named file must have its
    // parent already; the call fails and creates none of the path.
    setenv("ORV_CRYPTKEY_FILE", (dir_ + "/missing/dir/key").c_str(), 1);
    EXPECT_FALSE(enc("x", c));
    EXPECT_EQ(tperrno, TPEOS);
    EXPECT_NE(stat((dir_ + "/missing").c_str(), &st), 0);
}

// Eight threads find no key file at once. If one of them encrypted under a key that did not end up
// in the file, its message would fail to decrypt after the join.
TEST_F(Crypt, ConcurrentFirstUsesAgreeOnOneKey)
{
    unsetenv("ORV_CRYPTKEY");
    setenv("ORV_CRYPTKEY_FILE", (dir_ + "/shared").c_str(), 1);
    constexpr int n = 8;
    // Sized before the threads start, so each writes its own element and no lock is needed.
    std::vector<std::string> out(n);
    std::vector<std::thread> th;
    for (int i = 0; i < n; i++)
        th.emplace_back([&, i] { EXPECT_TRUE(enc("same key " + std::to_string(i), out[i])); });
    for (auto &t : th)
        t.join();
    for (int i = 0; i < n; i++)
    {
        std::string back;
        ASSERT_TRUE(dec(out[i], back)) << i;
        EXPECT_EQ(back, "same key " + std::to_string(i));
    }
}

TEST_F(Crypt, KeyNeverReachesTheLog)
{
    std::string log = dir_ + "/trace.log";
    ASSERT_EQ(tplogconfig(LOG_FACILITY_ORV_THREAD, log_dump, nullptr, nullptr, log.c_str()), 0);
    std::string c, back;
    ASSERT_TRUE(enc("x", c));
    ASSERT_TRUE(dec(c, back));
    // 62 good digits and "zz": the right length, so the refusal is about the characters, and most
    // of the real key is there to be leaked by a careless message.
    setenv("ORV_CRYPTKEY", (std::string(k_key).substr(0, 62) + "zz").c_str(), 1);
    EXPECT_FALSE(enc("x", c));  // a bad key is reported, not shown
    // The log is closed before it is read back.
    tplogclosethread();
    std::ifstream f(log);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // Shows that the log was really written; without this the two absence checks below would also
    // pass on an empty file.
    EXPECT_NE(text.find("ORV_CRYPTKEY must be 64 hex digits"), std::string::npos);
    EXPECT_EQ(text.find(std::string(k_key).substr(0, 16)), std::string::npos);
    EXPECT_EQ(text.find("0011223344"), std::string::npos);
}

}  // namespace
