// crypt.cpp - tpencrypt/tpdecrypt: AES-256-GCM with a random 12-byte nonce
// and an 8-byte tag, laid out as nonce | ciphertext | tag (input + 20 bytes);
// with TPEX_STRING the block travels as Base64 text.

#include "export/crypt_key.hpp"

#include <atmi.h>
#include <orv/std/base64.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

using orv::atmi::k_crypt_key_len;

constexpr long k_nonce_len = 12;
constexpr long k_tag_len = 8;
constexpr long k_overhead = k_nonce_len + k_tag_len;
// EVP lengths are ints
constexpr long k_chunk = 1l << 30;

struct CtxFree
{
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key, wiped when it goes out of scope.
struct Key
{
    unsigned char k[k_crypt_key_len];
    ~Key() { OPENSSL_cleanse(k, sizeof(k)); }
};

long base64_len(long n) { return 4 * ((n + 2) / 3); }

bool check_args(const char *what, char *input, long ilen, char *output, long *olen, long flags)
{
    if (ilen < 0 || (input == nullptr && ilen > 0))
    {
        orv_tpset_error(TPEINVAL, "%s: no input or a negative length %ld", what, ilen);
        return false;
    }
    if (output == nullptr || olen == nullptr)
    {
        orv_tpset_error(TPEINVAL, "%s: no output area given", what);
        return false;
    }
    if ((flags & ~long(TPEX_STRING)) != 0)
    {
        orv_tpset_error(TPEINVAL, "%s: unknown flags 0x%lx", what, flags);
        return false;
    }
    return true;
}

bool fits(const char *what, long need, long *olen)
{
    if (*olen < need)
    {
        orv_tpset_error(TPELIMIT, "%s: the output area of %ld bytes is too small, %ld needed", what, *olen, need);
        *olen = need;
        return false;
    }
    return true;
}

// Run the cipher over n bytes in chunks that its int lengths allow.
bool cipher_update(EVP_CIPHER_CTX *ctx, bool enc, const unsigned char *in, long n, unsigned char *out)
{
    for (long done = 0; done < n;)
    {
        int part = int(n - done > k_chunk ? k_chunk : n - done);
        int outl = 0;
        int rc = enc ? EVP_EncryptUpdate(ctx, out + done, &outl, in + done, part)
                     : EVP_DecryptUpdate(ctx, out + done, &outl, in + done, part);
        if (rc != 1 || outl != part)
            return false;
        done += part;
    }
    return true;
}

// nonce | ciphertext | tag of n input bytes into out (n + 20 bytes)
bool seal(const unsigned char *key, const unsigned char *in, long n, unsigned char *out)
{
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || RAND_bytes(out, k_nonce_len) != 1)
        return false;
    int outl = 0;
    return EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, k_nonce_len, nullptr) == 1 &&
           EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, out) == 1 &&
           cipher_update(ctx.get(), true, in, n, out + k_nonce_len) &&
           EVP_EncryptFinal_ex(ctx.get(), out + k_nonce_len + n, &outl) == 1 && outl == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, k_tag_len, out + k_nonce_len + n) == 1;
}

// The plaintext of a sealed block of n >= 20 bytes into out (n - 20 bytes);
// false when the tag does not match.
bool unseal(const unsigned char *key, const unsigned char *in, long n, unsigned char *out)
{
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    long plen = n - k_overhead;
    unsigned char tag[k_tag_len];
    memcpy(tag, in + k_nonce_len + plen, k_tag_len);
    int outl = 0;
    return EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, k_nonce_len, nullptr) == 1 &&
           EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, in) == 1 &&
           cipher_update(ctx.get(), false, in + k_nonce_len, plen, out) &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, k_tag_len, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out + plen, &outl) == 1;
}

}  // namespace

// *olen: in, the size of output; out, the bytes written (with TPEX_STRING
// the text and its NUL). An area too small gives TPELIMIT and the size needed.
extern "C" int tpencrypt(char *input, long ilen, char *output, long *olen, long flags)
{
    if (!check_args("tpencrypt", input, ilen, output, olen, flags))
        return -1;
    if (ilen > LONG_MAX / 2)
    {
        orv_tpset_error(TPEINVAL, "tpencrypt: input of %ld bytes is too large", ilen);
        return -1;
    }
    bool text = flags & TPEX_STRING;
    long sealed = ilen + k_overhead;
    long need = text ? base64_len(sealed) + 1 : sealed;
    if (!fits("tpencrypt", need, olen))
        return -1;
    Key key;
    if (!orv::atmi::crypt_key_load(key.k))
        return -1;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(input ? input : "");
    if (!text)
    {
        if (!seal(key.k, in, ilen, reinterpret_cast<unsigned char *>(output)))
        {
            orv_tpset_error(TPESYSTEM, "tpencrypt: the cipher failed");
            return -1;
        }
        *olen = sealed;
        return 0;
    }
    std::string block(size_t(sealed), '\0');
    if (!seal(key.k, in, ilen, reinterpret_cast<unsigned char *>(block.data())))
    {
        orv_tpset_error(TPESYSTEM, "tpencrypt: the cipher failed");
        return -1;
    }
    std::string b64 = orv::base64_encode(block.data(), block.size());
    memcpy(output, b64.c_str(), b64.size() + 1);
    *olen = long(b64.size()) + 1;
    return 0;
}

// *olen: in, the size of output; out, the plaintext length (with TPEX_STRING
// the text and its NUL). Tampered, truncated or foreign data is TPEINVAL and
// leaves nothing in output.
extern "C" int tpdecrypt(char *input, long ilen, char *output, long *olen, long flags)
{
    if (!check_args("tpdecrypt", input, ilen, output, olen, flags))
        return -1;
    bool text = flags & TPEX_STRING;
    std::string block;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(input);
    long n = ilen;
    if (text)
    {
        while (n > 0 && input[n - 1] == '\0')  // a counted terminator is not text
            n--;
        if (!orv::base64_decode(std::string_view(input, size_t(n)), block))
        {
            orv_tpset_error(TPEINVAL, "tpdecrypt: the input is not Base64 text");
            return -1;
        }
        in = reinterpret_cast<const unsigned char *>(block.data());
        n = long(block.size());
    }
    if (n < k_overhead)
    {
        orv_tpset_error(TPEINVAL, "tpdecrypt: %ld bytes are too short to be encrypted data", n);
        return -1;
    }
    long plen = n - k_overhead;
    if (!fits("tpdecrypt", text ? plen + 1 : plen, olen))
        return -1;
    Key key;
    if (!orv::atmi::crypt_key_load(key.k))
        return -1;
    unsigned char *out = reinterpret_cast<unsigned char *>(output);
    if (!unseal(key.k, in, n, out))
    {
        OPENSSL_cleanse(out, size_t(plen));
        orv_tpset_error(TPEINVAL, "tpdecrypt: the data was altered, cut short or encrypted with another key");
        return -1;
    }
    if (text)
    {
        output[plen] = '\0';
        *olen = plen + 1;
    }
    else
    {
        *olen = plen;
    }
    return 0;
}
