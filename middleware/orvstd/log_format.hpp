// log_format.hpp - the layout of a log line:
//   2024-05-01 12:00:00.123456 12345:12350 T4 USER tplog.cpp:42 func: message
// (local time to the microsecond, pid:thread id, topic letter and level,
// module, source file and line, function), and of hex dumps.
#pragma once

#include <cstdarg>
#include <string>

namespace orv {

std::string format_line(char code, int lev, const char *module, const char *file, long line, const char *func,
                        const char *fmt, va_list ap);
// the same with a message that needs no formatting
std::string format_line_text(char code, int lev, const char *module, const char *file, long line, const char *func,
                             const char *text);

// lines of 16 bytes: "0000: 48 65 ... 6f  Hello..........", each ending in a newline
void append_dump_line(std::string &out, const unsigned char *p, long off, long n, const char *mark);

}  // namespace orv
