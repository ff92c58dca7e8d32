// buffer_export.cpp - tpexport/tpimport: a typed buffer as portable JSON text
// (or the Base64 of it with TPEX_STRING) and back. Imports trust nothing:
// shape, names, versions, encodings and nesting are all checked.

#include "buffers/buffer_int.hpp"
#include "export/export_form.hpp"

#include <orv/std/base64.hpp>

#include <cstdarg>
#include <cstdio>

namespace orv::atmi {

namespace {

// Turns a typed buffer into a JSON object of header keys, data and optional call info, and builds
// a buffer from such an object again. export_buffer writes the header and picks a writer for the
// data by buffer kind; pointer fields come back to it one level deeper, and the depth limit ends a
// loop of buffers. import_buffer hands keys in whatever order to import_key, which collects the
// header in a FormHead and sets data aside until that header is known. tpexport and tpimport wrap
// this pair with flags, Base64 and size checks, and the ptr_field functions reuse it for single
// pointers.
void export_text(BufHdr *h, long n, JsonOut &out)
{
    char *d = hdr_data(h);
    if (h->kind == BufKind::String || h->kind == BufKind::Json)
        text_to_json(d, size_t(n), out);
    else
        out.plain_string(base64_encode(d, size_t(n)));
}

// A STRING/JSON/CARRAY/X_OCTET buffer from the "data" of its export form.
char *import_bytes(BufKind k, JsonIn &in)
{
    std::string bytes;
    if (k == BufKind::String || k == BufKind::Json)
    {
        // A result of 0 means the value had the wrong shape and still needs a message; -1 is
        // passed on as already reported.
        int rc = json_to_text(in, bytes);
        if (rc <= 0)
        {
            if (rc == 0)
                import_refused("the data of a %s buffer must be a string", kind_name(k));
            return nullptr;
        }
        if (bytes.find('\0') != std::string::npos)
        {
            import_refused("the data of a %s buffer holds a NUL character", kind_name(k));
            return nullptr;
        }
    }
    else
    {
        std::string text;
        if (in.peek() != '"' || !in.string(text) || !base64_decode(text, bytes))
        {
            import_refused("the data of a %s buffer must be Base64 text", kind_name(k));
            return nullptr;
        }
    }
    bool text = k == BufKind::String || k == BufKind::Json;
    // Text asks for one byte more, the room for its terminator: 5 characters ask for 6 bytes,
    // while 5 CARRAY bytes ask for 5.
    char *b = buffer_alloc(k, nullptr, long(bytes.size()) + (text ? 1 : 0));
    if (b != nullptr)
        memcpy(b, bytes.data(), bytes.size());
    return b;
}

// What an export object holds, as far as it was read.
struct FormHead
{
    // Each flag is set when its key is met, so it both catches a repeated key and tells whether
    // the header is complete enough to read the data.
    bool buftype = false, version = false, subtype = false, data = false, callinfo = false;
    BufKind kind = BufKind::Null;
    std::string subtype_name;
};

// The header checks that the data's reading needs.
bool head_usable(const FormHead &f)
{
    // import_key sets the flag before it checks the value, but a bad value ends the import, so a
    // set flag here means an accepted value.
    if (!f.buftype)
        return import_refused("\"buftype\" is missing or not a string");
    if (!f.version)
        return import_refused("\"version\" is missing or not %d", k_export_version);
    if (f.kind == BufKind::View && (f.subtype_name.empty() || f.subtype_name.size() > XATMI_SUBTYPE_LEN))
        return import_refused("a VIEW buffer needs a view name of 1 to %d characters as subtype", XATMI_SUBTYPE_LEN);
    if (f.kind != BufKind::View && !f.subtype_name.empty())
        return import_refused("a %s buffer has no subtype", kind_name(f.kind));
    return true;
}

// Builds the buffer that the header describes and reads the data into it. The header must have
// passed head_usable first, since the kind and view name are used unchecked. The caller owns the
// result; on failure the half-filled buffer is freed here and null returned.
char *import_data(const FormHead &f, JsonIn &in, int depth)
{
    char *b = nullptr;
    bool ok;
    if (f.kind == BufKind::Ubf)
    {
        // Starts at the minimum size; import_ubf_fields may grow and move it, hence the address of
        // b is passed.
        b = buffer_alloc(f.kind, nullptr, k_ubf_min_size);
        ok = b != nullptr && import_ubf_fields(in, &b, depth);
    }
    else if (f.kind == BufKind::View)
    {
        b = buffer_alloc(f.kind, f.subtype_name.c_str(), 0);
        ok = b != nullptr && import_view(in, b, f.subtype_name.c_str());
    }
    else
    {
        b = import_bytes(f.kind, in);
        ok = b != nullptr;
    }
    if (!ok)
    {
        buffer_free(b);
        return nullptr;
    }
    return b;
}

// One key of an export object and its value. The data waits for the
// header when it comes first (its span is kept in *later).
bool import_key(JsonIn &in, const std::string &key, FormHead &f, char **b, char **ci, size_t later[2], int depth)
{
    bool *seen = key == "buftype"    ? &f.buftype
                 : key == "version"  ? &f.version
                 : key == "subtype"  ? &f.subtype
                 : key == "data"     ? &f.data
                 : key == "callinfo" ? &f.callinfo
                                     : nullptr;
    if (!seen)
        return import_refused("unknown key [%.64s] in an exported buffer", key.c_str());
    if (*seen)
        return import_refused("key [%s] given twice in an exported buffer", key.c_str());
    *seen = true;
    if (key == "buftype")
    {
        std::string tname;
        if (in.peek() != '"')
            return import_refused("\"buftype\" is missing or not a string");
        if (!in.string(tname))
            return false;
        if (tname.size() > XATMI_TYPE_LEN || !kind_from_name(tname.c_str(), f.kind))
            return import_refused("unknown buftype [%.64s]", tname.c_str());
        if (f.kind == BufKind::Null)
            return import_refused("a NULL buffer cannot be imported");
        return true;
    }
    if (key == "version")
    {
        JsonNumber v;
        if (!in.is_number_start())
            return import_refused("\"version\" is missing or not %d", k_export_version);
        if (!in.number(v))
            return false;
        // A number read as floating is refused before its integer form is looked at.
        if (v.kind == JsonNumber::floating || v.i != k_export_version)
            return import_refused("\"version\" is missing or not %d", k_export_version);
        return true;
    }
    if (key == "subtype")
    {
        if (in.peek() != '"')
            return import_refused("\"subtype\" must be a string");
        return in.string(f.subtype_name);
    }
    if (key == "callinfo")
    {
        if (in.peek() != '{')
            return import_refused("\"callinfo\" must be an object of fields");
        *ci = buffer_alloc(BufKind::Ubf, nullptr, k_ubf_min_size);
        return *ci != nullptr && import_ubf_fields(in, ci, depth);
    }
    // data: now when the header is read, else once the object ends
    if (f.buftype && f.version && (f.kind != BufKind::View || f.subtype))
    {
        if (!head_usable(f))
            return false;
        *b = import_data(f, in, depth);
        return *b != nullptr;
    }
    // Remembers only where the value starts and ends; import_buffer reads that span again once the
    // header is complete.
    return in.skip(later[0], later[1]);
}

}  // namespace

// Sets TPEINVAL with the formatted reason and returns false in every case, so that a check can
// refuse and return in one statement. Text beyond 511 characters is cut.
bool import_refused(const char *fmt, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    orv_tpset_error(TPEINVAL, "tpimport: %s", msg);
    return false;
}

// Text that is valid UTF-8 becomes a plain JSON string; other bytes are wrapped so that they
// survive unchanged. The single byte 0xff, for instance, becomes {"base64":"/w=="}, which
// json_to_text reverses.
void text_to_json(const char *s, size_t n, JsonOut &out)
{
    if (valid_utf8(reinterpret_cast<const unsigned char *>(s), n))
        return out.string(std::string_view(s, n));
    out.begin_object();
    out.key("base64");
    out.plain_string(base64_encode(s, n));
    out.end_object();
}

// Reads either form that text_to_json writes. Returns 1 with the text in out, 0 when the value is
// something else and the caller must word the refusal, or -1 when reading itself failed.
int json_to_text(JsonIn &in, std::string &out)
{
    char c = in.peek();
    if (c == '"')
        return in.string(out) ? 1 : -1;
    if (c != '{')
        return 0;
    std::string key, text;
    if (!in.enter('{'))
        return -1;
    if (in.peek() != '"')
        return 0;
    if (!in.string(key) || !in.expect(':'))
        return -1;
    if (key != "base64" || in.peek() != '"')
        return 0;
    if (!in.string(text))
        return -1;
    if (!in.eat('}'))
        return 0;
    in.leave();
    return base64_decode(text, out) ? 1 : 0;
}

// Appends one buffer to out as a complete object. A failure can leave that object unfinished, so
// the caller must then drop the text.
bool export_buffer(char *buf, long len, JsonOut &out, int depth)
{
    if (depth > k_max_nesting)
    {
        orv_tpset_error(TPEINVAL, "tpexport: buffers nested deeper than %d (or pointing to themselves)", k_max_nesting);
        return false;
    }
    if (buf == nullptr)
    {
        orv_tpset_error(TPEINVAL, "tpexport: a NULL buffer cannot be exported");
        return false;
    }
    BufHdr *h = live_buffer(buf, "tpexport");
    if (h == nullptr)
        return false;
    long n = 0;
    // UBF and VIEW data describe their own extent, so len is not consulted for them and n stays 0.
    if (h->kind != BufKind::Ubf && h->kind != BufKind::View && (n = buffer_payload_len(h, len)) < 0)
        return false;
    out.begin_object();
    out.key("buftype");
    out.string(kind_name(h->kind));
    out.key("version");
    out.integer(k_export_version);
    if (h->subtype[0] != '\0')
    {
        out.key("subtype");
        if (!out.checked_string(std::string_view(h->subtype, strnlen(h->subtype, XATMI_SUBTYPE_LEN))))
        {
            orv_tpset_error(TPESYSTEM, "tpexport: the subtype of the buffer is not UTF-8 text");
            return false;
        }
    }
    out.key("data");
    bool ok = true;
    if (h->kind == BufKind::Ubf)
        ok = export_ubf_fields(buf, out, depth);
    else if (h->kind == BufKind::View)
        ok = export_view(buf, h->subtype, out);
    else
        export_text(h, n, out);
    if (ok && h->callinfo)
    {
        out.key("callinfo");
        // Call info belongs to the same buffer, so it counts as no extra nesting level.
        ok = export_ubf_fields(h->callinfo, out, depth);
    }
    out.end_object();
    return ok;
}

// Reads one exported object from in. On success the caller owns *obuf, call info included; on
// failure neither output is touched and whatever was built is freed.
bool import_buffer(JsonIn &in, char **obuf, long *olen, int depth)
{
    if (depth > k_max_nesting)
        return import_refused("buffers nested deeper than %d", k_max_nesting);
    if (in.peek() != '{')
        return import_refused("an exported buffer must be a JSON object");
    if (!in.enter('{'))
        return false;
    FormHead f;
    char *b = nullptr, *ci = nullptr;
    size_t later[2] = {0, 0};
    bool ok = true;
    if (!in.eat('}'))
    {
        std::string key;
        do
        {
            ok = in.peek() == '"' ? in.string(key) && in.expect(':') : in.fail("a key expected");
            ok = ok && import_key(in, key, f, &b, &ci, later, depth);
        } while (ok && in.eat(','));
        ok = ok && in.expect('}');
    }
    if (ok)
        in.leave();
    ok = ok && head_usable(f);  // also for a subtype that came after the data
    if (ok && !f.data)
    {
        ok = import_refused("\"data\" is missing");
    }
    else if (ok && b == nullptr)
    {
        // the data came before the header
        JsonIn data = in.sub(later[0], later[1]);
        ok = (b = import_data(f, data, depth)) != nullptr;
    }
    if (!ok)
    {
        buffer_free(b);
        buffer_free(ci);
        return false;
    }
    // From here the buffer's header holds the call info; until now it was kept apart, so that the
    // failure path could free both.
    if (ci)
        find_buffer(b)->callinfo = ci;
    *obuf = b;
    *olen = find_buffer(b)->size;
    return true;
}

// ---- pointed buffers in the text form of UBF buffers --------------------------
// A pointer field prints as the one-line export form of the buffer it holds,
// so Bfprint/Bextread carry pointed buffers with the same checks as tpimport.

char *ptr_field_to_text(char *ptr)
{
    JsonOut out;
    if (!export_buffer(ptr, k_whole, out, 0))
        return nullptr;
    return strdup(out.c_str());  // JSON escapes newlines: one line
}

char *ptr_field_from_text(const char *text, size_t len)
{
    JsonIn in(text, len);
    in.skip_bom();
    char *buf = nullptr;
    long blen = 0;
    if (!import_buffer(in, &buf, &blen, 0))
        return nullptr;
    // A second value after the object would otherwise be dropped unnoticed.
    if (!in.at_end())
    {
        in.fail("text after the exported buffer");
        buffer_free(buf);
        return nullptr;
    }
    return buf;
}

}  // namespace orv::atmi

using namespace orv::atmi;

// *olen: in, the size of ostr; out, the bytes written with the NUL. When the
// form does not fit: TPELIMIT and *olen = the size needed.
extern "C" int tpexport(char *ibuf, long ilen, char *ostr, long *olen, long flags)
{
    if (ostr == nullptr || olen == nullptr)
    {
        orv_tpset_error(TPEINVAL, "tpexport: no output area given");
        return -1;
    }
    if ((flags & ~long(TPEX_STRING)) != 0)
    {
        orv_tpset_error(TPEINVAL, "tpexport: unknown flags 0x%lx", flags);
        return -1;
    }
    // one per thread: its capacity stays for the next export
    thread_local JsonOut out;
    out.reset();
    if (!export_buffer(ibuf, ilen, out, 0))
        return -1;
    std::string b64;
    const char *text = out.c_str();
    size_t n = out.size();
    if (flags & TPEX_STRING)
    {
        b64 = orv::base64_encode(text, n);
        text = b64.c_str();
        n = b64.size();
    }
    // One byte more for the NUL: 40 characters of JSON need 41 bytes, or 57 as Base64, since 40
    // bytes encode to 56 characters.
    long need = long(n) + 1;
    if (*olen < need)
    {
        orv_tpset_error(TPELIMIT, "tpexport: the output area of %ld bytes is too small, %ld needed", *olen, need);
        *olen = need;
        return -1;
    }
    // text may point into out, so the copy has to come before the reset below.
    memcpy(ostr, text, n + 1);
    *olen = need;
    out.reset(1u << 20);  // a big one is not kept for later
    return 0;
}

// *obuf may be replaced by a buffer of the imported type (the old one is
// freed); TPEX_NOCHANGE refuses a different type with TPEOTYPE. *olen (may
// be null) receives the length of the imported buffer.
extern "C" int tpimport(char *istr, long ilen, char **obuf, long *olen, long flags)
{
    if (istr == nullptr || obuf == nullptr || ilen < 0)
    {
        orv_tpset_error(TPEINVAL, "tpimport: no input, no place for the buffer or a negative length");
        return -1;
    }
    if ((flags & ~long(TPEX_STRING | TPEX_NOCHANGE)) != 0)
    {
        orv_tpset_error(TPEINVAL, "tpimport: unknown flags 0x%lx", flags);
        return -1;
    }
    BufHdr *old = nullptr;
    // The old buffer is checked before anything is parsed, because the end of the call frees it.
    if (*obuf != nullptr && (old = live_buffer(*obuf, "tpimport")) == nullptr)
        return -1;
    // A length of 0 means that the input is NUL-terminated.
    size_t n = ilen > 0 ? size_t(ilen) : strlen(istr);
    while (n > 0 && istr[n - 1] == '\0')  // a counted terminator is not text
        n--;
    std::string decoded;
    const char *text = istr;
    if (flags & TPEX_STRING)
    {
        if (!orv::base64_decode(std::string_view(istr, n), decoded))
        {
            import_refused("the input is not Base64 text");
            return -1;
        }
        text = decoded.data();
        n = decoded.size();
    }
    JsonIn in(text, n);
    in.skip_bom();
    char *nb = nullptr;
    long nlen = 0;
    if (!import_buffer(in, &nb, &nlen, 0))
        return -1;
    if (!in.at_end())
    {
        in.fail("text after the exported buffer");
        buffer_free(nb);
        return -1;
    }
    BufHdr *nh = find_buffer(nb);
    // Compares kind and subtype, so a VIEW of another view name is refused too, and so is a null
    // *obuf, which has no type to keep.
    if ((flags & TPEX_NOCHANGE) && (old == nullptr || old->kind != nh->kind || strcmp(old->subtype, nh->subtype) != 0))
    {
        orv_tpset_error(TPEOTYPE, "tpimport: the buffer is of type %s %s, and TPEX_NOCHANGE keeps %s",
                        kind_name(nh->kind), nh->subtype, old ? kind_name(old->kind) : "NULL");
        buffer_free(nb);
        return -1;
    }
    // Only now, after the last check, is the old buffer given up; each failure above leaves *obuf
    // as it was.
    buffer_free(*obuf);
    *obuf = nb;
    if (olen != nullptr)
        *olen = nlen;
    return 0;
}
