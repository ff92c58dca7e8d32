// viewdef.cpp - view definitions: the view files that ORV_VIEWDIR and
// ORV_VIEWFILES name, loaded lazily on first need, parsed into C-struct
// layouts (C alignment rules) with each field's NULL value.
#include "cfgfiles.hpp"
#include <orv/std/env_int.hpp>
#include <orv/std/hex.hpp>
#include "ubf_priv.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

namespace orv::ubf {
namespace {

// The map owns the definitions through pointers, so a ViewDef stays at its address while the map
// grows. The transparent comparison lets find_view search with a string_view, without building a
// string.
struct Views
{
    std::unordered_map<std::string, std::unique_ptr<ViewDef>, SvHash, std::equal_to<>> by_name;
};

constexpr int MAX_COUNT = 65535;
constexpr long MAX_ELEM = 65535;
// COUNT and SIZE at their limits give 65535 * 65535 bytes, almost 4 GiB, for a single field, so
// the record needs a bound of its own.
constexpr size_t MAX_RECORD = 64 * 1024 * 1024;

LazyConfig<Views> M_views;

// Returns -1 after reporting, so that a parser can report and fail in one statement.
int syntax(const std::string &where, const char *what, const std::string &tok)
{
    UBF_ERR(BVFSYNTAX, LEV_BAD, "%s: %s [%s]", where.c_str(), what, tok.c_str());
    return -1;
}

// split a line into words; a word that starts with a quote runs to the
// matching quote (backslash escapes it). false for an unterminated quote.
bool tokenize(const std::string &line, std::vector<std::string> &tok)
{
    size_t i = 0;
    while (i < line.size())
    {
        while (i < line.size() && isspace((unsigned char)line[i]))
            i++;
        if (i >= line.size())
            break;
        size_t b = i;
        if (line[i] == '"' || line[i] == '\'')
        {
            char q = line[i++];
            // A backslash skips the next character too, so an escaped quote does not end the word.
            // A backslash at the very end moves i past the line, which the next test reports as
            // unterminated.
            while (i < line.size() && line[i] != q)
                i += line[i] == '\\' ? 2 : 1;
            if (i >= line.size())
                return false;
            i++;
        }
        else
            while (i < line.size() && !isspace((unsigned char)line[i]))
                i++;
        // The quotes stay in the word, because null_value must tell '5' from 5. A quoted word ends
        // right at its closing quote, so text directly behind it becomes another word.
        tok.push_back(line.substr(b, i - b));
    }
    return true;
}

// the text between the quotes of a quoted word, escapes resolved
bool unquote(const std::string &w, std::string &out)
{
    // Strips one character at each end; the word must be at least two long, which null_value
    // checks.
    std::string in = w.substr(1, w.size() - 2);
    out.clear();
    for (size_t i = 0; i < in.size(); i++)
    {
        if (in[i] != '\\')
        {
            out += in[i];
            continue;
        }
        if (++i >= in.size())
            return false;
        switch (in[i])
        {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x':
            unsigned char b;
            // Exactly two hex digits are needed. For \x41, i stands on the x at 1 and the last
            // digit is at 3, so the text must be at least 4 long; the result is the letter A.
            if (i + 2 >= in.size() || !orv::hex_decode(&in[i + 1], 1, &b))
                return false;
            out += (char)b;
            i += 2;
            break;
        default: return false;
        }
    }
    return true;
}

bool parse_double(const std::string &s, double &v)
{
    errno = 0;
    char *end = nullptr;
    v = strtod(s.c_str(), &end);
    // The whole word must be consumed, so 1.5x is refused, and errno catches values out of range.
    // An empty word needs its own test: strtod stops at once on the terminator, which would look
    // like success.
    return !s.empty() && errno == 0 && *end == '\0';
}

size_t type_align(int t)
{
    switch (t)
    {
    case BFLD_SHORT: return alignof(short);
    case BFLD_LONG: return alignof(long);
    case BFLD_FLOAT: return alignof(float);
    case BFLD_DOUBLE: return alignof(double);
    default: return 1;
    }
}

// the NULL value of one element from its word in the file
int null_value(ViewField &f, const std::string &w, const std::string &where)
{
    // Starting from zeros gives "-" its meaning, a NULL value of zero bytes, and pads any text
    // shorter than the element.
    f.null_bytes.assign(f.size, '\0');
    if (w == "-")
        return 0;
    bool quoted = w.size() >= 2 && (w[0] == '"' || w[0] == '\'') && w.back() == w[0];
    std::string text;
    if (quoted && !unquote(w, text))
        return syntax(where, "bad escape in NULL value", w);
    long l;
    double d;
    switch (f.type)
    {
    case BFLD_SHORT:
        if (quoted || !orv::parse_long(w, SHRT_MIN, SHRT_MAX, l))
            return syntax(where, "NULL value is not a short", w);
        {
            short s = (short)l;
            memcpy(f.null_bytes.data(), &s, sizeof s);
        }
        return 0;
    case BFLD_LONG:
        if (quoted || !orv::parse_long(w, LONG_MIN, LONG_MAX, l))
            return syntax(where, "NULL value is not a long", w);
        memcpy(f.null_bytes.data(), &l, sizeof l);
        return 0;
    case BFLD_FLOAT:
        if (quoted || !parse_double(w, d))
            return syntax(where, "NULL value is not a float", w);
        {
            float x = (float)d;
            memcpy(f.null_bytes.data(), &x, sizeof x);
        }
        return 0;
    case BFLD_DOUBLE:
        if (quoted || !parse_double(w, d))
            return syntax(where, "NULL value is not a double", w);
        memcpy(f.null_bytes.data(), &d, sizeof d);
        return 0;
    case BFLD_CHAR:
        // One quoted character or a bare number 0..255 is accepted: 'A' and 65 store the same
        // byte, but a bare A is refused.
        if (quoted && text.size() == 1)
            f.null_bytes[0] = text[0];
        else if (!quoted && orv::parse_long(w, 0, 255, l))
            f.null_bytes[0] = (char)l;
        else
            return syntax(where, "NULL value is not one character", w);
        return 0;
    case BFLD_STRING:
        // The terminator must fit, so SIZE 5 takes at most four characters. A zero inside the text
        // is refused, since is_null_occ reads a string only up to its first zero.
        if (!quoted || text.size() + 1 > f.size || text.find('\0') != std::string::npos)
            return syntax(where, "NULL value is not a quoted text that fits the string", w);
        memcpy(f.null_bytes.data(), text.data(), text.size());
        return 0;
    default:  // carray
        // A carray has no terminator: the text may fill the element and may contain zeros.
        if (!quoted || text.size() > f.size)
            return syntax(where, "NULL value is not a quoted text that fits the carray", w);
        memcpy(f.null_bytes.data(), text.data(), text.size());
        return 0;
    }
}

int field_line(ViewDef &v, const std::vector<std::string> &tok, const std::string &where)
{
    if (tok.size() != 7)
        return syntax(where, "expected TYPE CNAME FBNAME COUNT FLAG SIZE NULL, got",
                      std::to_string(tok.size()) + " words");
    ViewField f;
    f.type = -1;
    // Relies on the codes from BFLD_SHORT to BFLD_CARRAY being consecutive; f.type stays -1 when
    // no name matches.
    for (int t = BFLD_SHORT; t <= BFLD_CARRAY; t++)
        if (tok[0] == type_name(t))
            f.type = t;
    if (f.type < 0)
        return syntax(where, "bad view field type (short long char float double string carray)", tok[0]);
    if (!is_ident(tok[1], NAMESIZE))
        return syntax(where, "bad field name", tok[1]);
    // A second field of the same name would be unreachable, as by_cname keeps one index per name.
    if (v.by_cname.count(tok[1]))
        return syntax(where, ("field defined twice in view " + v.name + ":").c_str(), tok[1]);
    if (tok[2] != "-" && !is_ident(tok[2], NAMESIZE))
        return syntax(where, "bad UBF field name", tok[2]);
    long count;
    if (!orv::parse_long(tok[3], 1, MAX_COUNT, count))
        return syntax(where, "bad COUNT (1..65535)", tok[3]);
    if (tok[4] != "-")
        for (char c : tok[4])
            if (!isalpha((unsigned char)c))
                return syntax(where, "bad FLAG", tok[4]);
    long size = 0;
    // Strings and carrays must give a SIZE. The other types have a fixed one, so there the word is
    // either "-" or exactly that size.
    bool sized = f.type == BFLD_STRING || f.type == BFLD_CARRAY;
    if (sized)
    {
        if (!orv::parse_long(tok[5], 1, MAX_ELEM, size))
            return syntax(where, "bad SIZE for a string or carray (1..65535)", tok[5]);
    }
    else if (tok[5] != "-" && (!orv::parse_long(tok[5], 1, LONG_MAX, size) || (size_t)size != fixed_size(f.type)))
        return syntax(where, "SIZE of a fixed-size type must be - or its size", tok[5]);
    f.cname = tok[1];
    f.fbname = tok[2] == "-" ? "" : tok[2];
    f.count = (int)count;
    // Must be set before null_value, which sizes the NULL bytes and checks the text against it.
    f.size = sized ? (size_t)size : fixed_size(f.type);
    if (null_value(f, tok[6], where) != 0)
        return -1;
    size_t a = type_align(f.type);
    // Rounds up to the next multiple of the alignment: with 5 bytes used and alignment 4, (5 + 3)
    // / 4 * 4 puts the field at 8, leaving a gap of 3.
    f.offset = (v.size + a - 1) / a * a;
    v.size = f.offset + f.size * (size_t)f.count;
    if (v.size > MAX_RECORD)
        return syntax(where, "view record larger than 64 MiB at field", f.cname);
    // The index is taken before the push, when the vector's size is the place the field is about
    // to get; the name must also be read before f is moved away.
    v.by_cname.emplace(f.cname, (int)v.fields.size());
    v.fields.push_back(std::move(f));
    return 0;
}

// Closes the layout and hands the view over to vs. Ownership moves only on success; on an error v
// still holds the definition.
int finish_view(Views &vs, std::unique_ptr<ViewDef> &v, const std::string &where)
{
    if (v->fields.empty())
        return syntax(where, "view has no fields:", v->name);
    size_t a = 1;
    for (const ViewField &f : v->fields)
        a = std::max(a, type_align(f.type));
    // Pads the record to its strictest alignment, as C does, so that each record of an array is
    // aligned. With 8-byte longs, a long followed by a char ends at 9 and becomes 16.
    v->size = (v->size + a - 1) / a * a;
    // vs is shared by the files of one load, so a repeated name is found across files too, and the
    // message gives both places.
    auto it = vs.by_name.find(v->name);
    if (it != vs.by_name.end())
    {
        UBF_ERR(BVFSYNTAX, LEV_BAD, "%s:%d: view %s defined again (first at %s:%d)", v->file.c_str(), v->line,
                v->name.c_str(), it->second->file.c_str(), it->second->line);
        return -1;
    }
    // Copied out first, so the key does not depend on the definition that the same call moves
    // away.
    std::string name = v->name;
    vs.by_name.emplace(name, std::move(v));
    return 0;
}

// Reads one file line by line. cur is set between VIEW and END and null outside, which is how
// misplaced lines are recognised. The first error ends the file, but views finished before it are
// already in vs.
int load_file(Views &vs, const std::string &path)
{
    std::vector<std::string> lines;
    if (!read_lines(path, lines))
    {
        UBF_ERR(BVFOPEN, LEV_BAD, "cannot read view file %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    std::unique_ptr<ViewDef> cur;
    std::string where;
    for (size_t ln = 0; ln < lines.size(); ln++)
    {
        where = path + ":" + std::to_string(ln + 1);
        std::vector<std::string> tok;
        size_t b = lines[ln].find_first_not_of(" \t");
        // Comments are skipped before the line is split, so a stray quote in one does no harm. A #
        // counts only as the first non-blank character; later in a line it is an ordinary word and
        // upsets the word count.
        if (b == std::string::npos || lines[ln][b] == '#')
            continue;
        if (!tokenize(lines[ln], tok))
            return syntax(where, "unterminated quote in", lines[ln]);
        if (tok[0] == "VIEW")
        {
            if (cur)
                return syntax(where, "VIEW inside view", cur->name);
            if (tok.size() != 2 || !is_ident(tok[1], BVIEW_NAME_LEN))
                return syntax(where, "expected VIEW NAME (a name of at most 33 characters), got", lines[ln]);
            cur = std::make_unique<ViewDef>();
            cur->name = tok[1];
            cur->file = path;
            cur->line = (int)ln + 1;
        }
        else if (tok[0] == "END")
        {
            if (!cur)
                return syntax(where, "END outside a view", lines[ln]);
            if (tok.size() != 1)
                return syntax(where, "words after END", lines[ln]);
            if (finish_view(vs, cur, where) != 0)
                return -1;
            // An empty cur is what lets the next VIEW line open a new view.
            cur.reset();
        }
        else if (!cur)
            return syntax(where, "field line outside a view", lines[ln]);
        else if (field_line(*cur, tok, where) != 0)
            return -1;
    }
    // cur lives for one file only, so a view cannot continue in the next one.
    if (cur)
        return syntax(path + ":" + std::to_string(lines.size()), "missing END of view", cur->name);
    ORV_LOGU(log_debug, "loaded view file %s", path.c_str());
    return 0;
}

int load_all(Views &vs)
{
    return load_cfg_files("ORV_VIEWFILES", "ORV_VIEWDIR", BVFOPEN, "view file",
                          [&](const std::string &path) { return load_file(vs, path); });
}

Views *views() { return M_views.get(load_all); }

}  // namespace

// Returns a pointer into the loaded tables, which stay its owner: callers must not free it. With
// quiet set, an unknown or null name gives a plain nullptr and no error is raised here.
const ViewDef *find_view(const char *name, bool quiet)
{
    if (!name)
    {
        if (!quiet)
            UBF_ERR(BEINVAL, LEV_BAD, "view name is null");
        return nullptr;
    }
    Views *vs;
    if (quiet)
    {
        // Loading can raise errors from syntax or load_file, which know nothing of quiet, so a
        // guard on the error state spans that call.
        orv::KeepLastError keep(error_state());
        vs = views();
    }
    else
        vs = views();
    // No error is added for missing tables, even when quiet is off.
    if (!vs)
        return nullptr;
    auto it = vs->by_name.find(std::string_view(name));
    if (it == vs->by_name.end())
    {
        if (!quiet)
            UBF_ERR(BBADVIEW, LEV_UNKNOWN, "view [%.64s] is not defined in the view files", name);
        return nullptr;
    }
    return it->second.get();
}

// Tells whether one element holds the field's NULL value; elem must have f.size readable bytes.
// Floating types are compared as numbers, so -0.0 matches a NULL of 0 although the bytes differ.
// They are copied out with memcpy, which asks no alignment of elem.
bool is_null_occ(const ViewField &f, const char *elem)
{
    switch (f.type)
    {
    case BFLD_FLOAT: {
        float a, b;
        memcpy(&a, elem, sizeof a);
        memcpy(&b, f.null_bytes.data(), sizeof b);
        return a == b;
    }
    case BFLD_DOUBLE: {
        double a, b;
        memcpy(&a, elem, sizeof a);
        memcpy(&b, f.null_bytes.data(), sizeof b);
        return a == b;
    }
    case BFLD_STRING: {
        // Bytes behind the first zero are ignored. The length is bounded because a string may fill
        // its array without a zero, and equal lengths are required first so that a mere prefix
        // does not match.
        size_t n = strnlen(elem, f.size);
        return n == strlen(f.null_bytes.c_str()) && memcmp(elem, f.null_bytes.data(), n) == 0;
    }
    // The remaining types must match in every byte, for a carray including the padding behind its
    // text.
    default: return memcmp(elem, f.null_bytes.data(), f.size) == 0;
    }
}

void reset_tables_views() { M_views.reset(); }

void reset_tables()
{
    reset_tables_fields();
    reset_tables_views();
}

}  // namespace orv::ubf
