// export_fields.cpp - the fields of UBF buffers and VIEW records in the
// export form: field name -> list of occurrences, each value in the JSON
// shape of its field type; embedded UBF as nested objects, view fields as
// {"vname", "data"}, pointer fields as nested exported buffers.

#include "buffers/buffer_int.hpp"
#include "export/export_form.hpp"

#include <orv/std/base64.hpp>
#include <orv/ubf/ubf_int.hpp>
#include <orv/ubf/view_fields.hpp>

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <vector>

namespace orv::atmi {

namespace {

// Writes the fields of UBF buffers and view records as JSON lists and reads them back. Going out,
// export_ubf_fields walks the buffer and export_view the view's field table; plain values go
// through plain_to_json, while embedded UBFs, views and pointed buffers recurse. Coming in,
// import_ubf_fields and import_view check each key, json_to_plain turns a JSON value into field
// bytes held in a PlainValue, and add_grow or CBvchg stores them. The UBF side passes a depth
// count down through nested buffers, and one position cache, value holder and scratch buffer serve
// all fields of one level.
void float_to_json(double d, JsonOut &out)
{
    if (std::isnan(d))
        out.string("nan");
    else if (std::isinf(d))
        out.string(d > 0 ? "inf" : "-inf");
    else
        out.number(d);
}

// 1: a number (or "nan", "inf", "-inf"); 0: something else; -1: malformed
int json_to_double(JsonIn &in, double &d, std::string &scratch)
{
    if (in.is_number_start())
    {
        JsonNumber n;
        if (!in.number(n))
            return -1;
        d = n.d;
        return 1;
    }
    if (in.peek() != '"')
        return 0;
    if (!in.string(scratch))
        return -1;
    // JSON numbers have no spelling for these three values, so float_to_json writes them as
    // strings, and only exactly these strings are accepted.
    if (scratch == "nan")
        d = NAN;
    else if (scratch == "inf")
        d = INFINITY;
    else if (scratch == "-inf")
        d = -INFINITY;
    else
        return 0;
    return 1;
}

// A char as the character of that code point (so 0xe9 reads as "é").
void char_to_json(unsigned char c, JsonOut &out)
{
    char s[2];
    if (c < 0x80)
        return out.string(std::string_view(reinterpret_cast<char *>(&c), 1));
    // Two-byte UTF-8 of the code point: 0xe9 gives 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
    s[0] = char(0xc0 | (c >> 6));
    s[1] = char(0x80 | (c & 0x3f));
    out.string(std::string_view(s, 2));
}

// Undoes char_to_json: one ASCII byte or one two-byte UTF-8 sequence yields a char; other lengths,
// the empty string included, yield false.
bool text_to_char(const std::string &s, char &c)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s.data());
    if (s.size() == 1 && u[0] < 0x80)
    {
        c = char(u[0]);
        return true;
    }
    if (s.size() == 2 && (u[0] & 0xe0) == 0xc0 && (u[1] & 0xc0) == 0x80)
    {
        unsigned cp = (u[0] & 0x1fu) << 6 | (u[1] & 0x3fu);
        // 0xc3 0xa9 gives 3 << 6 | 0x29 = 0xe9. Below 0x80 the sequence is an overlong form of
        // ASCII; 0xc4 0x80 is 0x100 and no longer fits a byte.
        if (cp >= 0x80 && cp < 0x100)
        {
            c = char(cp);
            return true;
        }
    }
    return false;
}

// A value of one of the plain types (short .. carray) from its bytes.
void plain_to_json(int type, const char *d, long len, JsonOut &out)
{
    switch (type)
    {
    case BFLD_SHORT: {
        short v;
        // Copied rather than cast, because a field's bytes need not be aligned for the type.
        memcpy(&v, d, sizeof(v));
        return out.integer(v);
    }
    case BFLD_LONG: {
        long v;
        memcpy(&v, d, sizeof(v));
        return out.integer(v);
    }
    case BFLD_CHAR: return char_to_json(static_cast<unsigned char>(d[0]), out);
    case BFLD_FLOAT: {
        float v;
        memcpy(&v, d, sizeof(v));
        return float_to_json(v, out);
    }
    case BFLD_DOUBLE: {
        double v;
        memcpy(&v, d, sizeof(v));
        return float_to_json(v, out);
    }
    // Stops at the first NUL but never goes past len, so an unterminated value is not overrun.
    case BFLD_STRING: return text_to_json(d, strnlen(d, size_t(len)), out);
    default: return out.plain_string(base64_encode(d, size_t(len)));
    }
}

// One plain-typed value as read: numbers in `num`, text and bytes in
// `bytes`; data/len are what the field stores (strings without their NUL,
// which the store adds). The strings are kept between values for their room.
struct PlainValue
{
    // data points into this object, at num or at the contents of bytes, so a PlainValue must not
    // be copied while data is in use, and each new value replaces the previous one.
    union
    {
        short s;
        long l;
        char c;
        float f;
        double d;
    } num;
    std::string bytes, scratch;
    const char *data = nullptr;
    size_t len = 0;

    template <typename T>
    void set(T &slot, T v)
    {
        slot = v;
        data = reinterpret_cast<const char *>(&slot);
        len = sizeof(T);
    }
    void set_bytes()
    {
        data = bytes.c_str();
        len = bytes.size();
    }
};

// The plain-typed value that comes next. Refused (with the reason) when it
// does not fit the type.
bool json_to_plain(int type, JsonIn &in, PlainValue &out, const char *name)
{
    switch (type)
    {
    case BFLD_SHORT:
    case BFLD_LONG: {
        JsonNumber n;
        if (!in.is_number_start())
            return import_refused("field [%s]: an integer is expected", name);
        if (!in.number(n))
            return false;
        // Anything the reader does not class as a signed integer is refused, so n.i can be used
        // below.
        if (n.kind != JsonNumber::signed_int)
            return import_refused("field [%s]: an integer is expected", name);
        long long x = n.i;
        if (type == BFLD_SHORT)
        {
            // Without the check the cast would change the value silently: 40000 would be stored as
            // -25536.
            if (x < SHRT_MIN || x > SHRT_MAX)
                return import_refused("field [%s]: %lld does not fit a short", name, x);
            out.set(out.num.s, short(x));
        }
        else
            out.set(out.num.l, long(x));
        return true;
    }
    case BFLD_CHAR: {
        char c;
        if (in.peek() != '"')
            return import_refused("field [%s]: one character below U+0100 is expected", name);
        if (!in.string(out.scratch))
            return false;
        if (!text_to_char(out.scratch, c))
            return import_refused("field [%s]: one character below U+0100 is expected", name);
        out.set(out.num.c, c);
        return true;
    }
    case BFLD_FLOAT:
    case BFLD_DOUBLE: {
        double d;
        int rc = json_to_double(in, d, out.scratch);
        if (rc <= 0)
            return rc == 0 ? import_refused("field [%s]: a number is expected", name) : false;
        if (type == BFLD_FLOAT)
        {
            // Infinity passes here, as it has a float form; a finite 1e39 exceeds FLT_MAX, about
            // 3.4e38, and is refused rather than turned into infinity.
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
                return import_refused("field [%s]: %g does not fit a float", name, d);
            out.set(out.num.f, float(d));
        }
        else
            out.set(out.num.d, d);
        return true;
    }
    case BFLD_STRING: {
        int rc = json_to_text(in, out.bytes);
        if (rc <= 0)
            return rc == 0 ? import_refused("field [%s]: a string is expected", name) : false;
        if (out.bytes.find('\0') != std::string::npos)
            return import_refused("field [%s]: a string may not hold a NUL character", name);
        out.set_bytes();
        return true;
    }
    case BFLD_CARRAY: {
        if (in.peek() != '"')
            return import_refused("field [%s]: Base64 text is expected", name);
        if (!in.string(out.scratch))
            return false;
        if (!base64_decode(out.scratch, out.bytes))
            return import_refused("field [%s]: Base64 text is expected", name);
        out.set_bytes();
        return true;
    }
    default: return import_refused("field [%s]: type %d cannot be imported", name, type);
    }
}

// Fast-add into a typed UBF, doubling it while it is full. `loc` is the
// position cache of one UBF level: the occurrences of a field arrive in a
// row, so each costs O(1) instead of a scan from the start.
bool add_grow(char **ub, BFLDID fid, const char *data, BFLDLEN len, const char *name, Bfld_loc_info_t *loc)
{
    // Each round either stores the value, fails, or doubles the buffer and tries again. data must
    // lie outside *ub, since the block may move between rounds.
    for (;;)
    {
        if (Baddfast(*ub, fid, const_cast<char *>(data), len, loc) == 0)
            return true;
        if (Berror != BNOSPACE)
            return import_refused("field [%s]: %s", name, Bstrerror(Berror));
        BufHdr *h = find_buffer(*ub);
        // The limit keeps the doubled size within an int: a buffer of 1073741824 bytes exceeds
        // INT_MAX / 2 = 1073741823 and is not doubled.
        if (h->size > INT_MAX / 2)
        {
            orv_tpset_error(TPELIMIT, "tpimport: the UBF buffer would outgrow %d bytes", INT_MAX);
            return false;
        }
        // the cache points into the block: it moves with the contents
        ptrdiff_t at = loc->last_checked ? static_cast<char *>(loc->last_checked) - *ub : -1;
        char *n = buffer_realloc(h, h->size * 2);
        if (n == nullptr)
            return false;
        // The offset stays valid although the address changes: a cache 200 bytes into the old
        // block is set 200 bytes into the new one.
        if (at >= 0)
            loc->last_checked = n + at;
        *ub = n;
    }
}

// The key of a field: its name, or its decimal id when the tables name none.
std::string_view field_key(BFLDID fid, char *num, size_t n)
{
    if (const char *name = orv::ubf::field_name(fid))
        return name;
    // For an unnamed field the result refers to num, so the caller must keep that array until the
    // key is written; a 32-bit id takes 11 characters at most.
    return std::string_view(num, size_t(std::to_chars(num, num + n, int(fid)).ptr - num));
}

// A field named in an import: a name of the field tables, or the decimal id
// that an export writes for a field the tables do not name.
bool field_of_key(const std::string &key, BFLDID &fid)
{
    if (key.empty() || key.size() > NAMESIZE)
        return false;
    // names do not start with a digit
    if (key[0] < '0' || key[0] > '9')
        return (fid = orv::ubf::field_id(key)) != BBADFLDID;
    long long id = 0;
    auto r = std::from_chars(key.data(), key.data() + key.size(), id);
    // INT_MAX has 10 digits, so a longer key is not taken as an id. The pointer check refuses
    // trailing characters, as in 12ab.
    if (key.size() > 10 || r.ec != std::errc() || r.ptr != key.data() + key.size() || id <= 0 || id > INT_MAX)
        return false;
    fid = BFLDID(id);
    int t = Bfldtype(fid);
    // A number counts as a field id only if it encodes a type within the accepted range and a
    // positive field number, since import_occurrence picks its reader by that type.
    return t >= BFLD_MIN && t <= BFLD_MAX && t != BFLD_INT && t != BFLD_RFU0 && Bfldno(fid) > 0;
}

// Writes a view field as name, flags and data. The name goes first, so that import_view_field can
// read the data in place instead of coming back to it.
bool export_view_field(const BVIEWFLD *vf, JsonOut &out)
{
    out.begin_object();
    out.key("vname");
    if (!out.checked_string(std::string_view(vf->vname, strnlen(vf->vname, BVIEW_NAME_LEN))))
    {
        orv_tpset_error(TPESYSTEM, "tpexport: a view name is not UTF-8 text");
        return false;
    }
    // Left out when zero; the import starts from a zeroed BVIEWFLD, so nothing is lost.
    if (vf->vflags != 0)
    {
        out.key("vflags");
        out.unsigned_integer(vf->vflags);
    }
    out.key("data");
    bool ok = true;
    // Without a name or a record there is nothing to list, so an empty object stands for the data;
    // view_value_data accepts just that for an empty name.
    if (vf->vname[0] == '\0' || vf->data == nullptr)
    {
        out.begin_object();
        out.end_object();
    }
    else
        ok = export_view(vf->data, vf->vname, out);
    out.end_object();
    return ok;
}

// The data of a view value: into a record of view `vname` (none when the
// name is empty: then the data must be empty too).
bool view_value_data(JsonIn &in, BVIEWFLD &vf, std::vector<char> &rec, const char *name)
{
    if (in.peek() != '{')
        return import_refused("field [%s]: a view value is {\"vname\": ..., \"data\": {...}}", name);
    if (vf.vname[0] == '\0')
    {
        if (!in.enter('{'))
            return false;
        if (!in.eat('}'))
            return import_refused("field [%s]: a view value without a view name has no data", name);
        in.leave();
        return true;
    }
    long sz = Bvsizeof(vf.vname);
    if (sz < 0)
        return import_refused("field [%s]: unknown view [%s]", name, vf.vname);
    // The extra byte keeps rec.data() non-null even for a view of size 0.
    rec.resize(size_t(sz) + 1);
    // Fields the import does not mention keep the values set here.
    if (Bvsinit(rec.data(), vf.vname) != 0)
        return import_refused("field [%s]: view [%s]: %s", name, vf.vname, Bstrerror(Berror));
    if (!import_view(in, rec.data(), vf.vname))
        return false;
    // vf only borrows the record, so rec must live until add_grow has stored the field.
    vf.data = rec.data();
    return true;
}

// Reads one view value, with its keys in whatever order, into vf and rec and adds it to *ub. Data
// met before the view name is skipped and read at the end, because the name decides the layout.
bool import_view_field(JsonIn &in, char **ub, BFLDID fid, const char *name, Bfld_loc_info_t *loc)
{
    const char *shape = "field [%s]: a view value is {\"vname\": ..., \"data\": {...}}";
    if (in.peek() != '{')
        return import_refused(shape, name);
    if (!in.enter('{'))
        return false;
    BVIEWFLD vf{};
    std::vector<char> rec;
    bool has_vname = false, has_data = false, has_vflags = false;
    size_t later[2] = {0, 0};
    std::string key, vname;
    if (in.peek() != '}')
        do
        {
            if (in.peek() != '"')
                return in.fail("a key expected");
            if (!in.string(key) || !in.expect(':'))
                return false;
            bool *seen = key == "vname"    ? &has_vname
                         : key == "data"   ? &has_data
                         : key == "vflags" ? &has_vflags
                                           : nullptr;
            if (!seen)
                return import_refused("field [%s]: unknown key [%.64s] in a view value", name, key.c_str());
            if (*seen)
                return import_refused("field [%s]: key [%s] given twice in a view value", name, key.c_str());
            *seen = true;
            if (key == "vname")
            {
                if (in.peek() != '"')
                    return import_refused(shape, name);
                if (!in.string(vname))
                    return false;
                if (vname.size() > BVIEW_NAME_LEN)
                    return import_refused("field [%s]: view name [%.64s] is too long", name, vname.c_str());
                memcpy(vf.vname, vname.c_str(), vname.size() + 1);
            }
            else if (key == "vflags")
            {
                JsonNumber n;
                // The minus sign is refused up front, because the value is taken from n.u.
                if (!in.is_number_start() || in.peek() == '-')
                    return import_refused("field [%s]: \"vflags\" must be an unsigned number", name);
                if (!in.number(n))
                    return false;
                if (n.kind == JsonNumber::floating || n.u > UINT_MAX)
                    return import_refused("field [%s]: \"vflags\" must be an unsigned number", name);
                vf.vflags = unsigned(n.u);
            }
            else if (has_vname)
            {
                if (!view_value_data(in, vf, rec, name))
                    return false;
            }
            else if (!in.skip(later[0], later[1]))  // read once the name is known
                return false;
        } while (in.eat(','));
    if (!in.expect('}'))
        return false;
    in.leave();
    if (!has_vname || !has_data)
        return import_refused(shape, name);
    // A skipped value has at least one character, so equal offsets mean that the data was read in
    // place.
    if (later[1] > later[0])
    {
        JsonIn data = in.sub(later[0], later[1]);
        if (!view_value_data(data, vf, rec, name))
            return false;
    }
    return add_grow(ub, fid, reinterpret_cast<char *>(&vf), 0, name, loc);
}

// The buffer that embedded values of one level are read into before they
// are copied into their parent: one for all of them, emptied for each.
struct ChildScratch
{
    ChildScratch() = default;
    // Not copyable: two owners of p would free the same buffer twice.
    ChildScratch(const ChildScratch &) = delete;
    ChildScratch &operator=(const ChildScratch &) = delete;
    ~ChildScratch() { buffer_free(p); }

    // an empty UBF typed buffer, or null (tperrno set)
    char *take()
    {
        if (p == nullptr)
            return p = buffer_alloc(BufKind::Ubf, nullptr, k_ubf_min_size);
        if (Binit(p, BFLDLEN(Bsizeof(p))) != 0)
        {
            orv_tpset_error(TPESYSTEM, "tpimport: cannot empty a scratch buffer: %s", Bstrerror(Berror));
            return nullptr;
        }
        return p;
    }

    // import_ubf_fields gets the address of p and updates it when the buffer moves, so the
    // destructor frees the current block.
    char *p = nullptr;
};

// Reads one element of a field's list and adds it to *ub. value and child are lent by
// import_ubf_fields and are overwritten by later occurrences; loc must belong to the same UBF.
bool import_occurrence(JsonIn &in, char **ub, BFLDID fid, int type, const char *name, int depth, Bfld_loc_info_t *loc,
                       PlainValue &value, ChildScratch &child)
{
    switch (type)
    {
    case BFLD_PTR: {
        char *child = nullptr;
        long clen;
        // JSON null leaves child null, matching what export_ubf_fields writes for a null pointer.
        if (!in.null() && !import_buffer(in, &child, &clen, depth + 1))
            return false;
        // The field stores the pointer itself, so the imported buffer stays allocated and is freed
        // here only when the add fails.
        if (!add_grow(ub, fid, reinterpret_cast<char *>(&child), 0, name, loc))
        {
            buffer_free(child);
            return false;
        }
        return true;
    }
    case BFLD_UBF: {
        if (in.peek() != '{')
            return import_refused("field [%s]: an embedded UBF is an object of fields", name);
        // the parent holds a copy
        return child.take() != nullptr && import_ubf_fields(in, &child.p, depth + 1) &&
               add_grow(ub, fid, child.p, 0, name, loc);
    }
    case BFLD_VIEW: return import_view_field(in, ub, fid, name, loc);
    default:
        if (!json_to_plain(type, in, value, name))
            return false;
        return add_grow(ub, fid, value.data, BFLDLEN(value.len), name, loc);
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

// Writes the fields as an object of lists: two occurrences of field A and one of B give
// {"A":[..,..],"B":[..]}. It serves top-level data, call info and embedded UBFs; a UBF without
// fields gives {}. On failure the JSON can be left unfinished and must be dropped.
bool export_ubf_fields(char *ub, JsonOut &out, int depth)
{
    if (depth > k_max_nesting)
    {
        orv_tpset_error(TPEINVAL, "tpexport: buffers nested deeper than %d (or pointing to themselves)", k_max_nesting);
        return false;
    }
    out.begin_object();
    Bnext_state_t st{};
    BFLDID fid = BFIRSTFLDID, last = BBADFLDID;
    BFLDOCC occ;
    BFLDLEN len;
    char *d;
    char num[16];
    bool in_list = false;
    for (;;)
    {
        int rc = Bnext2(&st, ub, &fid, &occ, nullptr, &len, &d);
        if (rc == 0)
            break;
        if (rc < 0)
        {
            orv_tpset_error(TPEINVAL, "tpexport: the UBF buffer is damaged: %s", Bstrerror(Berror));
            return false;
        }
        // A new field id closes the previous list and opens its own. This relies on the
        // occurrences of a field coming in a row.
        if (fid != last || !in_list)
        {
            if (in_list)
                out.end_array();
            out.key(field_key(fid, num, sizeof num));
            out.begin_array();
            in_list = true;
            last = fid;
        }
        int type = Bfldtype(fid);
        bool ok = true;
        if (type == BFLD_PTR)
        {
            char *p;
            memcpy(&p, d, sizeof(p));
            // A buffer that points back to itself ends at the depth limit, since each step through
            // a pointer adds one.
            if (p != nullptr)
                ok = export_buffer(p, k_whole, out, depth + 1);
            else
                out.null();
        }
        else if (type == BFLD_UBF)
        {
            ok = export_ubf_fields(d, out, depth + 1);
        }
        else if (type == BFLD_VIEW)
        {
            ok = export_view_field(reinterpret_cast<BVIEWFLD *>(d), out);
        }
        else
        {
            plain_to_json(type, d, len, out);
        }
        if (!ok)
            return false;
    }
    if (in_list)
        out.end_array();
    out.end_object();
    return true;
}

// Adds the fields of one JSON object to *ub, which must be a typed buffer of its own: add_grow
// looks up its header and may replace *ub. On failure the fields added so far stay in it, and the
// buffer remains the caller's to free.
bool import_ubf_fields(JsonIn &in, char **ub, int depth)
{
    if (depth > k_max_nesting)
        return import_refused("buffers nested deeper than %d", k_max_nesting);
    if (in.peek() != '{')
        return import_refused("UBF data must be an object of fields");
    if (!in.enter('{'))
        return false;
    if (in.eat('}'))
    {
        in.leave();
        return true;
    }
    // Positions are valid for one buffer only, so each nesting level starts its own cache.
    Bfld_loc_info_t loc{};
    BFLDID highest = BBADFLDID;
    std::string key;
    PlainValue value;
    ChildScratch child;
    do
    {
        if (in.peek() != '"')
            return in.fail("a key expected");
        if (!in.string(key) || !in.expect(':'))
            return false;
        BFLDID fid;
        if (!field_of_key(key, fid))
            return import_refused("unknown field [%.64s]", key.c_str());
        // an export lists fields in ascending order: look further only when not
        if (fid <= highest && Bpres(*ub, fid, 0))
            return import_refused("field [%s] given twice", key.c_str());
        // With ids 5, 9, 7 the highest is 9 when 7 arrives, so Bpres has to look for 7; 5 and 9
        // needed no search.
        highest = std::max(highest, fid);
        if (in.peek() != '[')
            return import_refused("field [%s]: the occurrences must be a list", key.c_str());
        if (!in.enter('['))
            return false;
        int type = Bfldtype(fid);
        if (!in.eat(']'))
        {
            do
                if (!import_occurrence(in, ub, fid, type, key.c_str(), depth, &loc, value, child))
                    return false;
            while (in.eat(','));
            if (!in.expect(']'))
                return false;
        }
        in.leave();
    } while (in.eat(','));
    if (!in.expect('}'))
        return false;
    in.leave();
    return true;
}

// Writes a record as an object with one list per view field, each with all maxocc occurrences, set
// or not. The layout comes from the view's field table, so cstruct must really be a record of this
// view.
bool export_view(char *cstruct, const char *view, JsonOut &out)
{
    std::vector<orv::ubf::ViewFieldInfo> fields;
    if (!fields_of(view, fields))
        return false;
    out.begin_object();
    std::string v(view);
    std::vector<char> buf;
    for (auto &f : fields)
    {
        const std::string &cname = f.cname;
        out.key(cname);
        out.begin_array();
        buf.resize(size_t(f.dim) + 16);
        std::string cn = cname;
        for (BFLDOCC occ = 0; occ < f.maxocc; occ++)
        {
            // CBvget takes the room in len and returns the used length there, so it is set anew
            // for each occurrence.
            BFLDLEN len = BFLDLEN(buf.size());
            if (CBvget(cstruct, v.data(), cn.data(), occ, buf.data(), &len, f.type, 0) != 0)
            {
                orv_tpset_error(TPEINVAL, "tpexport: view [%s] field [%s]: %s", view, cname.c_str(), Bstrerror(Berror));
                return false;
            }
            plain_to_json(f.type, buf.data(), len, out);
        }
        out.end_array();
    }
    out.end_object();
    return true;
}

// Reads lists of occurrences into an existing record. cstruct must be initialised already, because
// fields and occurrences that the JSON leaves out are not touched. A failure midway leaves earlier
// fields changed, so callers discard the record.
bool import_view(JsonIn &in, char *cstruct, const char *view)
{
    if (in.peek() != '{')
        return import_refused("view [%s]: the data must be an object of fields", view);
    std::vector<orv::ubf::ViewFieldInfo> fields;
    if (!fields_of(view, fields))
        return false;
    if (!in.enter('{'))
        return false;
    if (in.eat('}'))
    {
        in.leave();
        return true;
    }
    // Marks fields by index, as the record itself does not show whether a field was already given.
    std::vector<bool> seen(fields.size());
    std::string v(view);
    std::string key;
    PlainValue value;
    do
    {
        if (in.peek() != '"')
            return in.fail("a key expected");
        if (!in.string(key) || !in.expect(':'))
            return false;
        size_t i = 0;
        while (i < fields.size() && fields[i].cname != key)
            i++;
        if (i == fields.size())
            return import_refused("view [%s] has no field [%.64s]", view, key.c_str());
        const orv::ubf::ViewFieldInfo &f = fields[i];
        if (seen[i])
            return import_refused("view [%s] field [%s] given twice", view, f.cname.c_str());
        seen[i] = true;
        if (in.peek() != '[')
            return import_refused("view [%s] field [%s]: a list of at most %d occurrences is expected", view,
                                  f.cname.c_str(), f.maxocc);
        if (!in.enter('['))
            return false;
        std::string cn = f.cname;
        if (!in.eat(']'))
        {
            BFLDOCC occ = 0;
            do
            {
                // Tested before the value is read: with maxocc 3, the fourth element is refused
                // and never reaches CBvchg.
                if (occ >= f.maxocc)
                    return import_refused("view [%s] field [%s]: a list of at most %d occurrences is expected", view,
                                          f.cname.c_str(), f.maxocc);
                if (!json_to_plain(f.type, in, value, cn.c_str()))
                    return false;
                if (CBvchg(cstruct, v.data(), cn.data(), occ, const_cast<char *>(value.data), BFLDLEN(value.len),
                           f.type) != 0)
                    return import_refused("view [%s] field [%s]: %s", view, cn.c_str(), Bstrerror(Berror));
                occ++;
            } while (in.eat(','));
            if (!in.expect(']'))
                return false;
        }
        in.leave();
    } while (in.eat(','));
    if (!in.expect('}'))
        return false;
    in.leave();
    return true;
}

}  // namespace orv::atmi
