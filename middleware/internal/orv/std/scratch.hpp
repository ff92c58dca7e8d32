// scratch.hpp - a byte string that one message after another is built in:
// its memory is kept between messages, so a stream of large ones does not
// allocate and fault in a message-sized block each, and it is given back
// once it has stayed far larger than the messages for a while, so one peak
// does not hold memory for ever.
#pragma once

#include <cstddef>
#include <string>

namespace orv {

class Scratch
{
public:
    std::string buf;

    // After each message, with the bytes it used.
    void settle(size_t used)
    {
        if (buf.capacity() <= KEEP_ALWAYS || used >= buf.capacity() / 4)
        {
            small_runs_ = 0;
            return;
        }
        if (++small_runs_ >= SHRINK_AFTER)
        {
            std::string().swap(buf);
            small_runs_ = 0;
        }
    }

private:
    static constexpr size_t KEEP_ALWAYS = 256u << 10;  // never worth giving back
    static constexpr unsigned SHRINK_AFTER = 32;       // messages far smaller than the peak
    unsigned small_runs_ = 0;
};

}  // namespace orv
