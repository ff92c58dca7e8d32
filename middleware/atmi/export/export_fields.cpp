// export_fields.cpp - the fields of UBF buffers and VIEW records in the
// export form: field name -> list of occurrences, each value in the JSON
// shape of its field type; embedded UBF as nested objects, view fields as
// {"vname", "data"}, pointer fields as nested exported buffers.

#include "buffers/buffer_int.hpp"
#include "export/export_form.hpp"

#include <orv/std/base64.hpp>
#include <orv/ubf/view_fields.hpp>

#include <cfloat>
#include <climits>
#include <cmath>
#include <map>
#include <vector>

namespace orv::atmi {

namespace {

Json float_to_json(double d)
{
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    return d;
}

bool json_to_double(const Json &v, double &d)
{
    if (v.is_number())
    {
        d = v.get<double>();
        return true;
    }
    if (v.is_string())
    {
        const std::string &s = v.get_ref<const std::string &>();
        if (s == "nan")
            d = NAN;
        else if (s == "inf")
            d = INFINITY;
        else if (s == "-inf")
            d = -INFINITY;
        else
            return false;
        return true;
    }
    return false;
}

// A char as the character of that code point (so 0xe9 reads as "é").
Json char_to_json(unsigned char c)
{
    std::string s;
    if (c < 0x80)
    {
        s.push_back(char(c));
    }
    else
    {
        s.push_back(char(0xc0 | (c >> 6)));
        s.push_back(char(0x80 | (c & 0x3f)));
    }
    return s;
}

bool json_to_char(const Json &v, char &c)
{
    if (!v.is_string())
        return false;
    const std::string &s = v.get_ref<const std::string &>();
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s.data());
    if (s.size() == 1 && u[0] < 0x80)
    {
        c = char(u[0]);
        return true;
    }
    if (s.size() == 2 && (u[0] & 0xe0) == 0xc0 && (u[1] & 0xc0) == 0x80)
    {
        unsigned cp = (u[0] & 0x1fu) << 6 | (u[1] & 0x3fu);
        if (cp >= 0x80 && cp < 0x100)
        {
            c = char(cp);
            return true;
        }
    }
    return false;
}

// A value of one of the plain types (short .. carray) from its bytes.
Json plain_to_json(int type, const char *d, long len)
{
    switch (type)
    {
    case BFLD_SHORT: {
        short v;
        memcpy(&v, d, sizeof(v));
        return v;
    }
    case BFLD_LONG: {
        long v;
        memcpy(&v, d, sizeof(v));
        return v;
    }
    case BFLD_CHAR: return char_to_json(static_cast<unsigned char>(d[0]));
    case BFLD_FLOAT: {
        float v;
        memcpy(&v, d, sizeof(v));
        return float_to_json(v);
    }
    case BFLD_DOUBLE: {
        double v;
        memcpy(&v, d, sizeof(v));
        return float_to_json(v);
    }
    case BFLD_STRING: return text_to_json(d, strnlen(d, size_t(len)));
    default: return base64_encode(d, size_t(len));
    }
}

// The bytes of a plain-typed value; for strings NUL-terminated. The reason
// is logged and false returned when the value does not fit the type.
bool json_to_plain(int type, const Json &v, std::string &out, const char *name)
{
    switch (type)
    {
    case BFLD_SHORT:
    case BFLD_LONG: {
        long long x;
        if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<unsigned long long>() > LLONG_MAX))
            x = v.get<long long>();
        else
            return import_refused("field [%s]: an integer is expected", name);
        if (type == BFLD_SHORT)
        {
            if (x < SHRT_MIN || x > SHRT_MAX)
                return import_refused("field [%s]: %lld does not fit a short", name, x);
            short s = short(x);
            out.assign(reinterpret_cast<char *>(&s), sizeof(s));
        }
        else
        {
            long l = long(x);
            out.assign(reinterpret_cast<char *>(&l), sizeof(l));
        }
        return true;
    }
    case BFLD_CHAR: {
        char c;
        if (!json_to_char(v, c))
            return import_refused("field [%s]: one character below U+0100 is expected", name);
        out.assign(1, c);
        return true;
    }
    case BFLD_FLOAT:
    case BFLD_DOUBLE: {
        double d;
        if (!json_to_double(v, d))
            return import_refused("field [%s]: a number is expected", name);
        if (type == BFLD_FLOAT)
        {
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
                return import_refused("field [%s]: %g does not fit a float", name, d);
            float f = float(d);
            out.assign(reinterpret_cast<char *>(&f), sizeof(f));
        }
        else
        {
            out.assign(reinterpret_cast<char *>(&d), sizeof(d));
        }
        return true;
    }
    case BFLD_STRING:
        if (!json_to_text(v, out))
            return import_refused("field [%s]: a string is expected", name);
        if (out.find('\0') != std::string::npos)
            return import_refused("field [%s]: a string may not hold a NUL character", name);
        return true;
    case BFLD_CARRAY:
        if (!v.is_string() || !base64_decode(v.get_ref<const std::string &>(), out))
            return import_refused("field [%s]: Base64 text is expected", name);
        return true;
    default: return import_refused("field [%s]: type %d cannot be imported", name, type);
    }
}

// Fast-add into a typed UBF, doubling it while it is full. `loc` is the
// position cache of one UBF level: the occurrences of a field arrive in a
// row, so each costs O(1) instead of a scan from the start.
bool add_grow(char **ub, BFLDID fid, const char *data, BFLDLEN len, const char *name, Bfld_loc_info_t *loc)
{
    for (;;)
    {
        if (Baddfast(*ub, fid, const_cast<char *>(data), len, loc) == 0)
            return true;
        if (Berror != BNOSPACE)
            return import_refused("field [%s]: %s", name, Bstrerror(Berror));
        BufHdr *h = find_buffer(*ub);
        if (h->size > INT_MAX / 2)
        {
            orv_tpset_error(TPELIMIT, "tpimport: the UBF buffer would outgrow %d bytes", INT_MAX);
            return false;
        }
        char *n = buffer_realloc(h, h->size * 2);
        if (n == nullptr)
            return false;
        if (n != *ub)
            *loc = Bfld_loc_info_t{};  // the cache pointed into the old block
        *ub = n;
    }
}

std::string field_key(BFLDID fid)
{
    char *name = Bfname(fid);
    return name != nullptr ? std::string(name) : std::to_string(fid);
}

// A field named in an import: a name of the field tables, or the decimal id
// that an export writes for a field the tables do not name.
bool field_of_key(const std::string &key, BFLDID &fid)
{
    if (key.empty() || key.size() > NAMESIZE)
        return false;
    std::string k = key;
    fid = Bfldid(k.data());
    if (fid != BBADFLDID)
        return true;
    if (key.size() > 10 || key.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long long id = std::stoll(key);
    if (id <= 0 || id > INT_MAX)
        return false;
    fid = BFLDID(id);
    int t = Bfldtype(fid);
    return t >= BFLD_MIN && t <= BFLD_MAX && t != BFLD_INT && t != BFLD_RFU0 && Bfldno(fid) > 0;
}

bool export_view_field(const BVIEWFLD *vf, Json &out)
{
    out = Json::object();
    out["vname"] = std::string(vf->vname, strnlen(vf->vname, BVIEW_NAME_LEN));
    if (vf->vflags != 0)
        out["vflags"] = vf->vflags;
    if (vf->vname[0] == '\0' || vf->data == nullptr)
    {
        out["data"] = Json::object();
        return true;
    }
    return export_view(vf->data, vf->vname, out["data"]);
}

bool import_view_field(const Json &v, char **ub, BFLDID fid, const char *name, Bfld_loc_info_t *loc)
{
    if (!v.is_object() || !v.contains("vname") || !v["vname"].is_string() || !v.contains("data") ||
        !v["data"].is_object())
        return import_refused("field [%s]: a view value is {\"vname\": ..., \"data\": {...}}", name);
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it.key() != "vname" && it.key() != "data" && it.key() != "vflags")
            return import_refused("field [%s]: unknown key [%.64s] in a view value", name, it.key().c_str());
    BVIEWFLD vf{};
    if (v.contains("vflags"))
    {
        if (!v["vflags"].is_number_unsigned() || v["vflags"].get<unsigned long long>() > UINT_MAX)
            return import_refused("field [%s]: \"vflags\" must be an unsigned number", name);
        vf.vflags = v["vflags"].get<unsigned>();
    }
    const std::string &vname = v["vname"].get_ref<const std::string &>();
    if (vname.size() > BVIEW_NAME_LEN)
        return import_refused("field [%s]: view name [%.64s] is too long", name, vname.c_str());
    memcpy(vf.vname, vname.c_str(), vname.size() + 1);
    std::vector<char> rec;
    if (!vname.empty())
    {
        long sz = Bvsizeof(vf.vname);
        if (sz < 0)
            return import_refused("field [%s]: unknown view [%s]", name, vf.vname);
        rec.resize(size_t(sz) + 1);
        if (Bvsinit(rec.data(), vf.vname) != 0)
            return import_refused("field [%s]: view [%s]: %s", name, vf.vname, Bstrerror(Berror));
        if (!import_view(v["data"], rec.data(), vf.vname))
            return false;
        vf.data = rec.data();
    }
    else if (!v["data"].empty())
    {
        return import_refused("field [%s]: a view value without a view name has no data", name);
    }
    return add_grow(ub, fid, reinterpret_cast<char *>(&vf), 0, name, loc);
}

bool import_occurrence(const Json &v, char **ub, BFLDID fid, int type, const char *name, int depth,
                       Bfld_loc_info_t *loc)
{
    switch (type)
    {
    case BFLD_PTR: {
        char *child = nullptr;
        long clen;
        if (!v.is_null() && !import_buffer(v, &child, &clen, depth + 1))
            return false;
        if (!add_grow(ub, fid, reinterpret_cast<char *>(&child), 0, name, loc))
        {
            buffer_free(child);
            return false;
        }
        return true;
    }
    case BFLD_UBF: {
        if (!v.is_object())
            return import_refused("field [%s]: an embedded UBF is an object of fields", name);
        char *child = buffer_alloc(BufKind::Ubf, nullptr, k_ubf_min_size);
        bool ok = child != nullptr && import_ubf_fields(v, &child, depth + 1) && add_grow(ub, fid, child, 0, name, loc);
        buffer_free(child);  // the parent holds a copy
        return ok;
    }
    case BFLD_VIEW: return import_view_field(v, ub, fid, name, loc);
    default: {
        std::string bytes;
        if (!json_to_plain(type, v, bytes, name))
            return false;
        return add_grow(ub, fid, bytes.c_str(), BFLDLEN(bytes.size()), name, loc);
    }
    }
}

// the fields of a view, or false with tperrno set
bool fields_of(const char *view, std::vector<orv::ubf::ViewFieldInfo> &out)
{
    if (orv::ubf::view_fields(view, out))
        return true;
    orv_tpset_error(TPEINVAL, "view [%s]: %s", view, Bstrerror(Berror));
    return false;
}

}  // namespace

bool export_ubf_fields(char *ub, Json &out, int depth)
{
    if (depth > k_max_nesting)
    {
        orv_tpset_error(TPEINVAL, "tpexport: buffers nested deeper than %d (or pointing to themselves)", k_max_nesting);
        return false;
    }
    out = Json::object();
    Bnext_state_t st{};
    BFLDID fid = BFIRSTFLDID, last = BBADFLDID;
    BFLDOCC occ;
    BFLDLEN len;
    char *d;
    Json *list = nullptr;
    for (;;)
    {
        int rc = Bnext2(&st, ub, &fid, &occ, nullptr, &len, &d);
        if (rc == 0)
            return true;
        if (rc < 0)
        {
            orv_tpset_error(TPEINVAL, "tpexport: the UBF buffer is damaged: %s", Bstrerror(Berror));
            return false;
        }
        if (fid != last || list == nullptr)
        {
            list = &out[field_key(fid)];
            *list = Json::array();
            last = fid;
        }
        Json v;
        int type = Bfldtype(fid);
        bool ok = true;
        if (type == BFLD_PTR)
        {
            char *p;
            memcpy(&p, d, sizeof(p));
            if (p != nullptr)
                ok = export_buffer(p, k_whole, v, depth + 1);
        }
        else if (type == BFLD_UBF)
        {
            ok = export_ubf_fields(d, v, depth + 1);
        }
        else if (type == BFLD_VIEW)
        {
            ok = export_view_field(reinterpret_cast<BVIEWFLD *>(d), v);
        }
        else
        {
            v = plain_to_json(type, d, len);
        }
        if (!ok)
            return false;
        list->push_back(std::move(v));
    }
}

bool import_ubf_fields(const Json &in, char **ub, int depth)
{
    if (depth > k_max_nesting)
        return import_refused("buffers nested deeper than %d", k_max_nesting);
    if (!in.is_object())
        return import_refused("UBF data must be an object of fields");
    Bfld_loc_info_t loc{};
    for (auto it = in.begin(); it != in.end(); ++it)
    {
        const std::string &key = it.key();
        BFLDID fid;
        if (!field_of_key(key, fid))
            return import_refused("unknown field [%.64s]", key.c_str());
        if (!it->is_array())
            return import_refused("field [%s]: the occurrences must be a list", key.c_str());
        int type = Bfldtype(fid);
        for (const Json &v : *it)
            if (!import_occurrence(v, ub, fid, type, key.c_str(), depth, &loc))
                return false;
    }
    return true;
}

bool export_view(char *cstruct, const char *view, Json &out)
{
    std::vector<orv::ubf::ViewFieldInfo> fields;
    if (!fields_of(view, fields))
        return false;
    out = Json::object();
    std::string v(view);
    std::vector<char> buf;
    for (auto &f : fields)
    {
        const std::string &cname = f.cname;
        Json list = Json::array();
        buf.resize(size_t(f.dim) + 16);
        for (BFLDOCC occ = 0; occ < f.maxocc; occ++)
        {
            BFLDLEN len = BFLDLEN(buf.size());
            std::string cn = cname;
            if (CBvget(cstruct, v.data(), cn.data(), occ, buf.data(), &len, f.type, 0) != 0)
            {
                orv_tpset_error(TPEINVAL, "tpexport: view [%s] field [%s]: %s", view, cname.c_str(), Bstrerror(Berror));
                return false;
            }
            list.push_back(plain_to_json(f.type, buf.data(), len));
        }
        out[cname] = std::move(list);
    }
    return true;
}

bool import_view(const Json &in, char *cstruct, const char *view)
{
    if (!in.is_object())
        return import_refused("view [%s]: the data must be an object of fields", view);
    std::vector<orv::ubf::ViewFieldInfo> fields;
    if (!fields_of(view, fields))
        return false;
    std::map<std::string, orv::ubf::ViewFieldInfo> byname;
    for (auto &f : fields)
        byname.emplace(f.cname, f);
    std::string v(view);
    std::string bytes;
    for (auto it = in.begin(); it != in.end(); ++it)
    {
        auto f = byname.find(it.key());
        if (f == byname.end())
            return import_refused("view [%s] has no field [%.64s]", view, it.key().c_str());
        if (!it->is_array() || it->size() > size_t(f->second.maxocc))
            return import_refused("view [%s] field [%s]: a list of at most %d occurrences is expected", view,
                                  f->first.c_str(), f->second.maxocc);
        std::string cn = f->first;
        BFLDOCC occ = 0;
        for (const Json &val : *it)
        {
            if (!json_to_plain(f->second.type, val, bytes, cn.c_str()))
                return false;
            if (CBvchg(cstruct, v.data(), cn.data(), occ, bytes.data(), BFLDLEN(bytes.size()), f->second.type) != 0)
                return import_refused("view [%s] field [%s]: %s", view, cn.c_str(), Bstrerror(Berror));
            occ++;
        }
    }
    return true;
}

}  // namespace orv::atmi
