// view_fields.hpp - the fields of a view in the order of its definition, for
// the code that walks a whole record (printing, reading, export).
#pragma once

#include <ubf.h>

#include <string>
#include <vector>

namespace orv::ubf {

struct ViewFieldInfo
{
    std::string cname;  // at most NAMESIZE bytes
    int type;           // BFLD_*
    BFLDOCC maxocc;     // occurrences in the record
    long dim;           // bytes of one occurrence
};

// false with Berror set when `view` is not a known view
bool view_fields(const char *view, std::vector<ViewFieldInfo> &out);

}  // namespace orv::ubf
