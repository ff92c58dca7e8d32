// print.cpp - Bfprint and Bprint: the text form of a UBF buffer.
//
// One line per occurrence: field name, a tab, the value. Texts and byte
// arrays escape backslash and every byte outside printable ASCII as \hh, so
// every byte value survives. An embedded UBF prints its fields below its own
// line, one tab deeper; a view field prints the view name as its value and
// the record's fields (name, tab, value, one line per occurrence) below it.
// A pointer field prints the text form of the pointed buffer when the
// typed-buffer layer registered one. An empty line ends the buffer, so that
// several buffers can follow each other in one stream.
#include "text_form.hpp"
#include "print_fmt.hpp"
#include <orv/ubf/ubf_int.hpp>
#include <orv/ubf/view_fields.hpp>

#include "ubf_priv.hpp"

#include <orvstd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace orv::ubf::text {

namespace {

class Printer
{
public:
    explicit Printer(FILE *out) : out_(out) {}
    int run(UBFH *p_ub);

private:
    bool field_line(int depth, BFLDID id);
    bool value(BFLDID id, int type, const char *d, BFLDLEN len);
    bool view_record(int depth, const BVIEWFLD &vf);
    bool flush(bool force);
    void indent(int depth) { line_.append(static_cast<size_t>(depth), '\t'); }

    FILE *out_;
    std::string line_;
};

bool Printer::flush(bool force)
{
    if (!force && line_.size() < 65536)
        return true;
    if (!line_.empty() && fwrite(line_.data(), 1, line_.size(), out_) != line_.size())
    {
        UBF_ERR(BEUNIX, LEV_BAD, "Bfprint: write failed: %s", strerror(errno));
        return false;
    }
    line_.clear();
    return true;
}

bool Printer::field_line(int depth, BFLDID id)
{
    indent(depth);
    const char *name = Bfname(id);
    if (name)
    {
        line_ += name;
    }
    else
    {
        clear_error();  // a field the tables do not know prints as its id
        line_ += std::to_string(id);
    }
    line_.push_back('\t');
    return true;
}

bool Printer::value(BFLDID id, int type, const char *d, BFLDLEN len)
{
    char num[64];
    switch (type)
    {
    case BFLD_SHORT: {
        short v;
        memcpy(&v, d, sizeof v);
        line_ += std::to_string(v);
        break;
    }
    case BFLD_LONG: {
        long v;
        memcpy(&v, d, sizeof v);
        line_ += std::to_string(v);
        break;
    }
    case BFLD_CHAR: fmt::escape_bytes(line_, d, 1); break;
    case BFLD_FLOAT: {
        float v;
        memcpy(&v, d, sizeof v);
        line_.append(num, fmt::format_float(v, num, sizeof num));
        break;
    }
    case BFLD_DOUBLE: {
        double v;
        memcpy(&v, d, sizeof v);
        line_.append(num, fmt::format_double(v, num, sizeof num));
        break;
    }
    case BFLD_STRING: fmt::escape_bytes(line_, d, strnlen(d, static_cast<size_t>(len))); break;
    case BFLD_CARRAY: fmt::escape_bytes(line_, d, static_cast<size_t>(len)); break;
    case BFLD_PTR: {
        char *ptr;
        memcpy(&ptr, d, sizeof ptr);
        char *t = ptr_to_text(ptr);
        if (t)
        {
            fmt::escape_bytes(line_, t, strlen(t));
            free(t);
        }
        else
        {
            // readers refuse this form; printing for people goes on
            line_ += PTR_UNPRINTABLE;
        }
        break;
    }
    default: UBF_ERR(BEINVAL, LEV_BAD, "Bfprint: field %d has type %d, which has no text form", id, type); return false;
    }
    return true;
}

// The record's fields, each up to its last occurrence that differs from the
// field's NULL value byte for byte (so that a value equal to NULL only in
// arithmetic, like -0.0 against 0, still prints and reads back the same).
bool Printer::view_record(int depth, const BVIEWFLD &vf)
{
    char vname[BVIEW_NAME_LEN + 1];
    memcpy(vname, vf.vname, sizeof vname);
    vname[BVIEW_NAME_LEN] = '\0';
    long size = Bvsizeof(vname);
    if (size < 0)
        return false;
    std::vector<char> nulls(static_cast<size_t>(size));
    if (Bvsinit(nulls.data(), vname) != 0)
        return false;
    std::vector<ViewFieldInfo> fields;
    if (!view_fields(vname, fields))
        return false;
    std::vector<char> val, nul;
    for (ViewFieldInfo &f : fields)
    {
        char *cname = f.cname.data();
        int ftype = f.type;
        BFLDOCC maxocc = f.maxocc;
        val.resize(static_cast<size_t>(f.dim) + 16);
        nul.resize(val.size());
        // occurrences [0, real) print
        std::vector<std::pair<BFLDLEN, std::string>> occs;
        BFLDOCC real = 0;
        for (BFLDOCC occ = 0; occ < maxocc; occ++)
        {
            BFLDLEN len = static_cast<BFLDLEN>(val.size()), nlen = len;
            if (CBvget(vf.data, vname, cname, occ, val.data(), &len, ftype, 0) < 0 ||
                CBvget(nulls.data(), vname, cname, occ, nul.data(), &nlen, ftype, 0) < 0)
                return false;
            occs.emplace_back(len, std::string(val.data(), static_cast<size_t>(len)));
            if (len != nlen || memcmp(val.data(), nul.data(), static_cast<size_t>(len)) != 0)
                real = occ + 1;
        }
        for (BFLDOCC occ = 0; occ < real; occ++)
        {
            indent(depth);
            line_ += cname;
            line_.push_back('\t');
            if (!value(BBADFLDID, ftype, occs[occ].second.data(), occs[occ].first))
                return false;
            line_.push_back('\n');
        }
        if (!flush(false))
            return false;
    }
    return true;
}

int Printer::run(UBFH *p_ub)
{
    // every level of embedded buffers keeps its own iteration, no recursion
    struct Level
    {
        UBFH *ub;
        Bnext_state_t st;
        BFLDID id;
    };
    std::vector<Level> levels;
    levels.push_back({p_ub, {}, BFIRSTFLDID});
    while (!levels.empty())
    {
        Level &lv = levels.back();
        int depth = static_cast<int>(levels.size()) - 1;
        BFLDOCC occ;
        BFLDLEN len = 0;
        char *d = nullptr;
        int r = Bnext2(&lv.st, lv.ub, &lv.id, &occ, nullptr, &len, &d);
        if (r < 0)
            return -1;
        if (r == 0)
        {
            levels.pop_back();
            continue;
        }
        BFLDID id = lv.id;
        int type = Bfldtype(id);
        field_line(depth, id);
        if (type == BFLD_UBF)
        {
            line_.push_back('\n');
            levels.push_back({d, {}, BFIRSTFLDID});
        }
        else if (type == BFLD_VIEW)
        {
            BVIEWFLD vf;
            memcpy(&vf, d, sizeof vf);
            vf.vname[BVIEW_NAME_LEN] = '\0';
            fmt::escape_bytes(line_, vf.vname, strlen(vf.vname));
            line_.push_back('\n');
            if (vf.vname[0] && vf.data && !view_record(depth + 1, vf))
                return -1;
        }
        else
        {
            if (!value(id, type, d, len))
                return -1;
            line_.push_back('\n');
        }
        if (!flush(false))
            return -1;
    }
    line_.push_back('\n');
    if (!flush(true))
        return -1;
    return 0;
}

}  // namespace

}  // namespace orv::ubf::text

extern "C" int Bfprint(UBFH *p_ub, FILE *outf)
{
    if (!orv::ubf::text::check_args(p_ub, outf, "Bfprint"))
        return -1;
    orv::ubf::text::Printer pr(outf);
    int rc = pr.run(p_ub);
    if (fflush(outf) != 0 && rc == 0)
    {
        UBF_ERR(BEUNIX, orv::ubf::LEV_BAD, "Bfprint: write failed: %s", strerror(errno));
        return -1;
    }
    return rc;
}

extern "C" int Bprint(UBFH *p_ub) { return Bfprint(p_ub, stdout); }
