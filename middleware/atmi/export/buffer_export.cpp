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

// JSON levels one buffer level may take (object, data, occurrence list)
constexpr int k_max_json_depth = 3 * (k_max_nesting + 1) + 4;

struct TooDeep
{};

bool valid_utf8(const unsigned char *s, size_t n)
{
    size_t i = 0;
    while (i < n)
    {
        unsigned c = s[i];
        if (c < 0x80)
        {
            i++;
            continue;
        }
        size_t len;
        unsigned cp;
        if ((c & 0xe0) == 0xc0)
        {
            len = 2;
            cp = c & 0x1f;
        }
        else if ((c & 0xf0) == 0xe0)
        {
            len = 3;
            cp = c & 0x0f;
        }
        else if ((c & 0xf8) == 0xf0)
        {
            len = 4;
            cp = c & 0x07;
        }
        else
        {
            return false;
        }
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; k++)
        {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        static const unsigned k_min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < k_min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

bool parse_json(const std::string &text, Json &out)
{
    try
    {
        Json::parser_callback_t cb = [](int depth, Json::parse_event_t, Json &) {
            if (depth > k_max_json_depth)
                throw TooDeep{};
            return true;
        };
        out = Json::parse(text, cb);
        return true;
    }
    catch (const TooDeep &)
    {
        return import_refused("the text is nested deeper than %d levels", k_max_json_depth);
    }
    catch (const std::exception &e)
    {
        return import_refused("the text is not JSON: %s", e.what());
    }
}

bool export_text(BufHdr *h, long len, Json &data)
{
    long n = buffer_payload_len(h, len);
    if (n < 0)
        return false;
    char *d = hdr_data(h);
    if (h->kind == BufKind::String || h->kind == BufKind::Json)
        data = text_to_json(d, size_t(n));
    else
        data = base64_encode(d, size_t(n));
    return true;
}

// A STRING/JSON/CARRAY/X_OCTET buffer from the "data" of its export form.
char *import_bytes(BufKind k, const Json &data)
{
    std::string bytes;
    if (k == BufKind::String || k == BufKind::Json)
    {
        if (!json_to_text(data, bytes))
        {
            import_refused("the data of a %s buffer must be a string", kind_name(k));
            return nullptr;
        }
        if (bytes.find('\0') != std::string::npos)
        {
            import_refused("the data of a %s buffer holds a NUL character", kind_name(k));
            return nullptr;
        }
    }
    else if (!data.is_string() || !base64_decode(data.get_ref<const std::string &>(), bytes))
    {
        import_refused("the data of a %s buffer must be Base64 text", kind_name(k));
        return nullptr;
    }
    bool text = k == BufKind::String || k == BufKind::Json;
    char *b = buffer_alloc(k, nullptr, long(bytes.size()) + (text ? 1 : 0));
    if (b != nullptr)
        memcpy(b, bytes.data(), bytes.size());
    return b;
}

}  // namespace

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

Json text_to_json(const char *s, size_t n)
{
    if (valid_utf8(reinterpret_cast<const unsigned char *>(s), n))
        return Json(std::string(s, n));
    Json o = Json::object();
    o["base64"] = base64_encode(s, n);
    return o;
}

bool json_to_text(const Json &v, std::string &out)
{
    if (v.is_string())
    {
        out = v.get_ref<const std::string &>();
        return true;
    }
    if (v.is_object() && v.size() == 1 && v.contains("base64") && v["base64"].is_string())
        return base64_decode(v["base64"].get_ref<const std::string &>(), out);
    return false;
}

bool export_buffer(char *buf, long len, Json &out, int depth)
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
    out = Json::object();
    out["buftype"] = kind_name(h->kind);
    out["version"] = k_export_version;
    if (h->subtype[0] != '\0')
        out["subtype"] = std::string(h->subtype, strnlen(h->subtype, XATMI_SUBTYPE_LEN));
    Json &data = out["data"];
    bool ok;
    if (h->kind == BufKind::Ubf)
        ok = export_ubf_fields(buf, data, depth);
    else if (h->kind == BufKind::View)
        ok = export_view(buf, h->subtype, data);
    else
        ok = export_text(h, len, data);
    if (ok && h->callinfo)
        ok = export_ubf_fields(h->callinfo, out["callinfo"], depth);
    return ok;
}

bool import_buffer(const Json &in, char **obuf, long *olen, int depth)
{
    if (depth > k_max_nesting)
        return import_refused("buffers nested deeper than %d", k_max_nesting);
    if (!in.is_object())
        return import_refused("an exported buffer must be a JSON object");
    for (auto it = in.begin(); it != in.end(); ++it)
    {
        const std::string &key = it.key();
        if (key != "buftype" && key != "version" && key != "subtype" && key != "data" && key != "callinfo")
            return import_refused("unknown key [%.64s] in an exported buffer", key.c_str());
    }
    auto bt = in.find("buftype");
    if (bt == in.end() || !bt->is_string())
        return import_refused("\"buftype\" is missing or not a string");
    const std::string &tname = bt->get_ref<const std::string &>();
    BufKind k;
    if (tname.size() > XATMI_TYPE_LEN || !kind_from_name(tname.c_str(), k))
        return import_refused("unknown buftype [%.64s]", tname.c_str());
    if (k == BufKind::Null)
        return import_refused("a NULL buffer cannot be imported");
    auto ver = in.find("version");
    if (ver == in.end() || !ver->is_number_integer() || ver->get<long long>() != k_export_version)
        return import_refused("\"version\" is missing or not %d", k_export_version);
    std::string subtype;
    auto st = in.find("subtype");
    if (st != in.end())
    {
        if (!st->is_string())
            return import_refused("\"subtype\" must be a string");
        subtype = st->get<std::string>();
    }
    if (k == BufKind::View && (subtype.empty() || subtype.size() > XATMI_SUBTYPE_LEN))
        return import_refused("a VIEW buffer needs a view name of 1 to %d characters as subtype", XATMI_SUBTYPE_LEN);
    if (k != BufKind::View && !subtype.empty())
        return import_refused("a %s buffer has no subtype", kind_name(k));
    auto data = in.find("data");
    if (data == in.end())
        return import_refused("\"data\" is missing");
    auto ci = in.find("callinfo");
    if (ci != in.end() && !ci->is_object())
        return import_refused("\"callinfo\" must be an object of fields");

    char *b = nullptr;
    bool ok;
    if (k == BufKind::Ubf)
    {
        b = buffer_alloc(k, nullptr, k_ubf_min_size);
        ok = b != nullptr && import_ubf_fields(*data, &b, depth);
    }
    else if (k == BufKind::View)
    {
        b = buffer_alloc(k, subtype.c_str(), 0);
        ok = b != nullptr && import_view(*data, b, subtype.c_str());
    }
    else
    {
        b = import_bytes(k, *data);
        ok = b != nullptr;
    }
    if (ok && ci != in.end())
    {
        char *cb = buffer_alloc(BufKind::Ubf, nullptr, k_ubf_min_size);
        ok = cb != nullptr && import_ubf_fields(*ci, &cb, depth);
        if (ok)
            find_buffer(b)->callinfo = cb;
        else
            buffer_free(cb);
    }
    if (!ok)
    {
        buffer_free(b);
        return false;
    }
    *obuf = b;
    *olen = find_buffer(b)->size;
    return true;
}

// ---- pointed buffers in the text form of UBF buffers --------------------------
// A pointer field prints as the one-line export form of the buffer it holds,
// so Bfprint/Bextread carry pointed buffers with the same checks as tpimport.

char *ptr_field_to_text(char *ptr)
{
    Json form;
    if (!export_buffer(ptr, k_whole, form, 0))
        return nullptr;
    try
    {
        std::string text = form.dump();  // JSON escapes newlines: one line
        return strdup(text.c_str());
    }
    catch (const std::exception &e)
    {
        orv_tpset_error(TPESYSTEM, "text form of a pointed buffer cannot be written: %s", e.what());
        return nullptr;
    }
}

char *ptr_field_from_text(const char *text, size_t len)
{
    Json form;
    if (!parse_json(std::string(text, len), form))
        return nullptr;
    char *buf = nullptr;
    long blen = 0;
    if (!import_buffer(form, &buf, &blen, 0))
        return nullptr;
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
    Json form;
    if (!export_buffer(ibuf, ilen, form, 0))
        return -1;
    std::string text;
    try
    {
        text = form.dump();
    }
    catch (const std::exception &e)
    {
        orv_tpset_error(TPESYSTEM, "tpexport: the export form cannot be written: %s", e.what());
        return -1;
    }
    if (flags & TPEX_STRING)
        text = orv::base64_encode(text.data(), text.size());
    long need = long(text.size()) + 1;
    if (*olen < need)
    {
        orv_tpset_error(TPELIMIT, "tpexport: the output area of %ld bytes is too small, %ld needed", *olen, need);
        *olen = need;
        return -1;
    }
    memcpy(ostr, text.c_str(), text.size() + 1);
    *olen = need;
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
    if (*obuf != nullptr && (old = live_buffer(*obuf, "tpimport")) == nullptr)
        return -1;
    size_t n = ilen > 0 ? size_t(ilen) : strlen(istr);
    while (n > 0 && istr[n - 1] == '\0')  // a counted terminator is not text
        n--;
    std::string text;
    if (flags & TPEX_STRING)
    {
        if (!orv::base64_decode(std::string_view(istr, n), text))
        {
            import_refused("the input is not Base64 text");
            return -1;
        }
    }
    else
    {
        text.assign(istr, n);
    }
    Json form;
    if (!parse_json(text, form))
        return -1;
    char *nb = nullptr;
    long nlen = 0;
    if (!import_buffer(form, &nb, &nlen, 0))
        return -1;
    BufHdr *nh = find_buffer(nb);
    if ((flags & TPEX_NOCHANGE) && (old == nullptr || old->kind != nh->kind || strcmp(old->subtype, nh->subtype) != 0))
    {
        orv_tpset_error(TPEOTYPE, "tpimport: the buffer is of type %s %s, and TPEX_NOCHANGE keeps %s",
                        kind_name(nh->kind), nh->subtype, old ? kind_name(old->kind) : "NULL");
        buffer_free(nb);
        return -1;
    }
    buffer_free(*obuf);
    *obuf = nb;
    if (olen != nullptr)
        *olen = nlen;
    return 0;
}
