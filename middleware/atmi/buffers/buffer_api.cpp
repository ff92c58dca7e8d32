// buffer_api.cpp - the C calls on typed buffers: tpalloc, tprealloc, tpfree,
// tptypes, orv_is_typed_buffer, orv_tpalloc_copy, orv_tpsealtext,
// orv_tpasciilen, and the type lookup the transport uses.

#include "buffers/buffer_int.hpp"

#include <orv/atmi/typed_buffer.hpp>

#include <climits>
#include <cstring>

using namespace orv::atmi;

// The name is resolved before anything is allocated, so a refusal has nothing to undo: null comes
// back with TPEINVAL for a missing name, TPENOENT for an unknown one.
extern "C" char *tpalloc(char *type, char *subtype, long size)
{
    BufKind k;
    if (type == nullptr)
    {
        orv_tpset_error(TPEINVAL, "tpalloc: no buffer type given");
        return nullptr;
    }
    if (!kind_from_name(type, k))
    {
        // The precision bounds the read, since a type name that fills its fixed array has no
        // terminator.
        orv_tpset_error(TPENOENT, "tpalloc: unknown buffer type [%.*s]", XATMI_TYPE_LEN, type);
        return nullptr;
    }
    return buffer_alloc(k, subtype, size);
}

extern "C" char *tprealloc(char *ptr, long size)
{
    if (ptr == nullptr)
    {
        orv_tpset_error(TPEINVAL, "tprealloc: a NULL buffer cannot be resized");
        return nullptr;
    }
    // The header comes from the registry lookup, so a stray or freed pointer is refused before any
    // byte near it is read.
    BufHdr *h = live_buffer(ptr, "tprealloc");
    if (h == nullptr)
        return nullptr;
    return buffer_realloc(h, size);
}

// Null does nothing, and a pointer that is not a live buffer is only logged, so the caller gets no
// error back.
extern "C" void tpfree(char *ptr) { buffer_free(ptr); }

// A null ptr is no error: it reports type "NULL", an empty subtype and size 0. A pointer that is
// not live returns -1 and leaves both arrays untouched.
extern "C" long tptypes(char *ptr, char *type, char *subtype)
{
    const char *name = "NULL";
    const char *sub = "";
    long size = 0;
    if (ptr != nullptr)
    {
        BufHdr *h = live_buffer(ptr, "tptypes");
        if (h == nullptr)
            return -1;
        name = kind_name(h->kind);
        sub = h->subtype;
        size = h->size;
    }
    // fixed arrays: zero-filled, no terminator when the name fills them
    if (type != nullptr)
    {
        memset(type, 0, XATMI_TYPE_LEN);
        memcpy(type, name, strnlen(name, XATMI_TYPE_LEN));
    }
    if (subtype != nullptr)
    {
        memset(subtype, 0, XATMI_SUBTYPE_LEN);
        memcpy(subtype, sub, strnlen(sub, XATMI_SUBTYPE_LEN));
    }
    return size;
}

extern "C" int orv_is_typed_buffer(char *ptr) { return find_buffer(ptr) != nullptr ? 1 : 0; }

extern "C" char *orv_tpalloc_copy(char *type, const char *data, long n)
{
    BufKind k;
    if (type == nullptr || !kind_from_name(type, k))
    {
        orv_tpset_error(type ? TPENOENT : TPEINVAL, "orv_tpalloc_copy: unknown buffer type [%.*s]", XATMI_TYPE_LEN,
                        type ? type : "");
        return nullptr;
    }
    const bool text = k == BufKind::String || k == BufKind::Json;
    if (!text && k != BufKind::Carray && k != BufKind::XOctet)
    {
        orv_tpset_error(TPEINVAL, "orv_tpalloc_copy: a %s buffer is not made from bytes", kind_name(k));
        return nullptr;
    }
    // LONG_MAX is refused because a text needs n + 1 bytes, which would overflow.
    if (n < 0 || n == LONG_MAX || (data == nullptr && n > 0))
    {
        orv_tpset_error(TPEINVAL, "orv_tpalloc_copy: no data of %ld bytes to copy", n);
        return nullptr;
    }
    // filled in full below: clearing it first would be one more pass
    char *d = buffer_alloc(k, nullptr, text ? n + 1 : n, false);
    if (d == nullptr)
        return nullptr;
    // Text ends at its first zero byte, so the noted length can be below n: the 5 bytes "ab\0cd"
    // give a buffer of size 6 with text length 2.
    if (text)
        note_text_len(find_buffer(d), copy_text(d, data, size_t(n)));
    else
        orv_big_copy(d, data, size_t(n));
    return d;
}

extern "C" int orv_tpsealtext(char *ptr)
{
    BufHdr *h = live_buffer(ptr, "orv_tpsealtext");
    if (h == nullptr)
        return -1;
    if (h->kind != BufKind::String && h->kind != BufKind::Json)
    {
        orv_tpset_error(TPEINVAL, "orv_tpsealtext: a %s buffer holds no text", kind_name(h->kind));
        return -1;
    }
    // note_text_len overwrites all the flags, so it must run before the sealed bit is set.
    if (!(h->text_flags & k_text_known))
        note_text_len(h, strnlen(ptr, size_t(h->size)));
    h->text_flags |= k_text_sealed;
    return 0;
}

extern "C" long orv_tpasciilen(char *ptr)
{
    BufHdr *h = ptr ? find_buffer(ptr) : nullptr;
    const uint8_t both = k_text_known | k_text_ascii;
    // A length equal to the size leaves no room for the terminator: with size 6, length 5 is
    // returned but 6 gives -1. No tperrno is set.
    if (h == nullptr || (h->text_flags & both) != both || long(h->text_len) >= h->size)
        return -1;
    return long(h->text_len);
}

namespace orv::atmi {

const char *buffer_type_name(char *buf)
{
    if (buf == nullptr)
        return "NULL";
    // A null result means not live, unlike the string "NULL" for a null pointer.
    BufHdr *h = find_buffer(buf);
    return h ? kind_name(h->kind) : nullptr;
}

}  // namespace orv::atmi
