// le_bytes.hpp - fixed-width numbers read from and written to unaligned
// bytes of a message, in the host's (little-endian) order.
#pragma once

#include <cstring>

namespace orv::atmi {

template <typename T>
inline void put(char *p, T v)
{
    memcpy(p, &v, sizeof v);
}

template <typename T>
inline T get(const char *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace orv::atmi
