// fldtable.cpp - field tables: the built-in system table and the tables that
// ORV_FLDTBLDIR/ORV_FIELDTBLS name, loaded lazily on first need, with hash
// lookups both ways (Bfldid, Bfname) and the id bit operations.
#include "cfgfiles.hpp"
#include <orv/std/env_int.hpp>
#include "ubf_priv.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace orv::ubf {
namespace {

// where is kept so that a conflict message can point to the first definition.
struct FieldEntry
{
    std::string name;
    std::string where;  // file:line of the definition
};

// Two indexes over the same definitions; define() fills both together so that they agree. SvHash
// with equal_to<> lets by_name be searched by string_view without building a string.
struct Tables
{
    std::unordered_map<std::string, BFLDID, SvHash, std::equal_to<>> by_name;
    std::unordered_map<BFLDID, FieldEntry> by_id;
};

// the system's own fields, always present
struct SysField
{
    const char *name;
    int number;
    int type;
};
// These numbers lie in the reserved range that load_file refuses, so a table file cannot take one
// of their ids.
const SysField M_sysfields[] = {
    {"OV_NREQLOGFILE", SYS_NUM_MIN + 1, BFLD_STRING},
};

LazyConfig<Tables> M_tables;

// The comparison is exact, so LONG is not long. Types that cannot be stored in a field are passed
// over; -1 means no match.
int type_by_name(const std::string &s)
{
    for (int t = BFLD_MIN; t <= BFLD_MAX; t++)
        if (storable_type(t) && s == type_name(t))
            return t;
    return -1;
}

// add one definition; an identical repeat is accepted, a conflict is not
int define(Tables &t, const std::string &name, BFLDID id, const std::string &where)
{
    auto n = t.by_name.find(name);
    auto i = t.by_id.find(id);
    // The first definition stays, including its place. The id contains the type, so number 5 as
    // short and number 5 as long are two different ids and may carry two names.
    if (n != t.by_name.end() && i != t.by_id.end() && n->second == id)
        return 0;
    if (n != t.by_name.end())
    {
        UBF_ERR(BFTSYNTAX, LEV_BAD, "%s: field %s defined again (first at %s)", where.c_str(), name.c_str(),
                t.by_id[n->second].where.c_str());
        return -1;
    }
    // Here the name is new but its id already belongs to another name. Accepting it would make the
    // lookup from id to name ambiguous.
    if (i != t.by_id.end())
    {
        UBF_ERR(BFTSYNTAX, LEV_BAD, "%s: field %s has the id of field %s (defined at %s)", where.c_str(), name.c_str(),
                i->second.name.c_str(), i->second.where.c_str());
        return -1;
    }
    t.by_name.emplace(name, id);
    t.by_id.emplace(id, FieldEntry{name, where});
    return 0;
}

// Stops at the first bad line with Berror set and the message naming file and line. Definitions
// from the lines before it are already in t.
int load_file(Tables &t, const std::string &path)
{
    std::vector<std::string> lines;
    if (!read_lines(path, lines))
    {
        UBF_ERR(BFTOPEN, LEV_BAD, "cannot read field table %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    // Starts at 0 for each file, so a *base line does not reach into the next table.
    long base = 0;
    for (size_t ln = 0; ln < lines.size(); ln++)
    {
        const std::string &line = lines[ln];
        std::string where = path + ":" + std::to_string(ln + 1);
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#' || line[b] == '$')
            continue;
        std::vector<std::string> tok;
        // Splits at runs of blanks and tabs. Only the first three words of a definition are used;
        // flags and comment are split off but not looked at.
        for (size_t pos = b; pos < line.size();)
        {
            size_t e = line.find_first_of(" \t", pos);
            if (e == std::string::npos)
                e = line.size();
            tok.push_back(line.substr(pos, e - pos));
            pos = line.find_first_not_of(" \t", e);
            if (pos == std::string::npos)
                break;
        }
        if (tok[0] == "*base")
        {
            // A later *base line replaces the earlier base and is not added to it.
            if (tok.size() != 2 || !orv::parse_long(tok[1], 0, BFLD_MAXNUM, base))
            {
                UBF_ERR(BFTSYNTAX, LEV_BAD, "%s: bad *base line, expected *base NUMBER", where.c_str());
                return -1;
            }
            continue;
        }
        if (tok.size() < 3)
        {
            UBF_ERR(BFTSYNTAX, LEV_BAD, "%s: expected NAME NUMBER TYPE [FLAGS [COMMENT]]", where.c_str());
            return -1;
        }
        if (!is_ident(tok[0], NAMESIZE))
        {
            UBF_ERR(BFTSYNTAX, LEV_BAD, "%s: bad field name [%s] (letters, digits and _, at most %d)", where.c_str(),
                    tok[0].c_str(), NAMESIZE);
            return -1;
        }
        long num;
        // The upper limit shrinks by the base so that the sum cannot pass BFLD_MAXNUM. With *base
        // 1000, a line with number 5 defines field number 1005.
        if (!orv::parse_long(tok[1], 1, BFLD_MAXNUM - base, num))
        {
            UBF_ERR(BFTSYNTAX, LEV_BAD, "%s: bad field number [%s] (1..%d with the base)", where.c_str(),
                    tok[1].c_str(), BFLD_MAXNUM);
            return -1;
        }
        num += base;
        if (num >= SYS_NUM_MIN)
        {
            UBF_ERR(BFTSYNTAX, LEV_BAD, "%s: field number %ld is in the system's reserved range %d..%d", where.c_str(),
                    num, SYS_NUM_MIN, SYS_NUM_MAX);
            return -1;
        }
        int type = type_by_name(tok[2]);
        if (type < 0)
        {
            UBF_ERR(BFTSYNTAX, LEV_BAD,
                    "%s: bad field type [%s] (short long char float double string carray ptr ubf view)", where.c_str(),
                    tok[2].c_str());
            return -1;
        }
        // Bmkfldid cannot fail here, because type and number have both been checked above.
        if (define(t, tok[0], Bmkfldid(type, (BFLDID)num), where) != 0)
            return -1;
    }
    ORV_LOGU(log_debug, "loaded field table %s", path.c_str());
    return 0;
}

// The system fields go in first, so a file that reuses one of their names with another id is the
// one reported as the conflict.
int load_all(Tables &t)
{
    for (const SysField &f : M_sysfields)
        define(t, f.name, Bmkfldid(f.type, f.number), "(system table)");
    return load_cfg_files("ORV_FIELDTBLS", "ORV_FLDTBLDIR", BFTOPEN, "field table",
                          [&](const std::string &path) { return load_file(t, path); });
}

// All lookups come through here, and the first one triggers the load. Callers take null as a
// failed load and return their own failure value.
Tables *tables() { return M_tables.get(load_all); }

}  // namespace

void reset_tables_fields() { M_tables.reset(); }

// Unlike Bfname, an id that is not found gives null without an error being raised here; field_id
// is the same counterpart to Bfldid.
const char *field_name(BFLDID id)
{
    Tables *t = tables();
    if (!t)
        return nullptr;
    auto it = t->by_id.find(id);
    return it == t->by_id.end() ? nullptr : it->second.name.c_str();
}

BFLDID field_id(std::string_view name)
{
    Tables *t = tables();
    if (!t)
        return BBADFLDID;
    auto it = t->by_name.find(name);
    return it == t->by_name.end() ? BBADFLDID : it->second;
}

}  // namespace orv::ubf

using namespace orv::ubf;

extern "C" BFLDID Bfldid(char *fldnm)
{
    if (!fldnm)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "field name is null");
        return BBADFLDID;
    }
    Tables *t = tables();
    if (!t)
        return BBADFLDID;
    auto it = t->by_name.find(std::string_view(fldnm));
    if (it == t->by_name.end())
    {
        UBF_ERR(BBADNAME, LEV_UNKNOWN, "field [%.64s] is not in the field tables", fldnm);
        return BBADFLDID;
    }
    return it->second;
}

extern "C" char *Bfname(BFLDID bfldid)
{
    Tables *t = tables();
    if (!t)
        return nullptr;
    auto it = t->by_id.find(bfldid);
    if (it == t->by_id.end())
    {
        UBF_ERR(BBADFLD, LEV_UNKNOWN, "field id %d is not in the field tables", bfldid);
        return nullptr;
    }
    // The string belongs to the table. The cast only serves the C interface, so callers must
    // neither change nor free it.
    return const_cast<char *>(it->second.name.c_str());
}

extern "C" int Bfldtype(BFLDID bfldid) { return fld_type(bfldid); }

extern "C" BFLDOCC Bfldno(BFLDID bfldid) { return bfldid & BFLD_NUM_MASK; }

extern "C" BFLDID Bmkfldid(int fldtype, BFLDID bfldid)
{
    if (!storable_type(fldtype))
    {
        UBF_ERR(BTYPERR, LEV_BAD, "field type %d is not a field type", fldtype);
        return BBADFLDID;
    }
    if (bfldid < 1 || bfldid > BFLD_MAXNUM)
    {
        UBF_ERR(BBADFLD, LEV_BAD, "field number %d outside 1..%d", bfldid, BFLD_MAXNUM);
        return BBADFLDID;
    }
    // The type sits above BFLD_SHIFT and the number below it, where Bfldno masks it out again. The
    // range check above keeps the number from spilling into the type bits.
    return (BFLDID)(((unsigned)fldtype << BFLD_SHIFT) | (unsigned)bfldid);
}

extern "C" char *Btype(BFLDID bfldid)
{
    const char *n = type_name(fld_type(bfldid));
    if (!n)
    {
        UBF_ERR(BTYPERR, LEV_BAD, "field id %d has no valid type", bfldid);
        return nullptr;
    }
    // As with Bfname, the name is not the caller's to change or free.
    return const_cast<char *>(n);
}
