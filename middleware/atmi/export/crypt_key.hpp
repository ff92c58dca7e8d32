// crypt_key.hpp - where the key of tpencrypt/tpdecrypt comes from.
#pragma once

namespace orv::atmi {

constexpr int k_crypt_key_len = 32;

// The key from ORV_CRYPTKEY (64 hex digits) or, when that is unset, from the
// key file ORV_CRYPTKEY_FILE (default ~/.config/orvane/cryptkey), which is
// created with a random key on first use. false with tperrno set; the caller
// wipes key after use.
bool crypt_key_load(unsigned char key[k_crypt_key_len]);

}  // namespace orv::atmi
