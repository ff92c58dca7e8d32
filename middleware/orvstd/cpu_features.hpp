// cpu_features.hpp - what the processor offers the vector loops of this
// library (the scan of received text, the copies of large messages).
#pragma once

namespace orv {

#ifdef __x86_64__
// Read once. The first use may come from a static initialiser, before the
// runtime's own look at the processor, hence the explicit init.
inline bool cpu_has_avx2()
{
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return has;
}
#endif

}  // namespace orv
