// ubf_format.cpp - the stored buffer format: type facts, and the checked
// reading of the header and of one field record.
#include "ubf_priv.hpp"

namespace orv::ubf {

// Two ranges, because the codes between carray and ptr are no field types; type_name has null
// entries there.
bool storable_type(int type)
{
    return (type >= BFLD_SHORT && type <= BFLD_CARRAY) || (type >= BFLD_PTR && type <= BFLD_VIEW);
}

// 0 is also returned for codes that are no type at all, so it does not prove that a type carries a
// length.
size_t fixed_size(int type)
{
    switch (type)
    {
    case BFLD_SHORT: return sizeof(short);
    case BFLD_LONG: return sizeof(long);
    case BFLD_CHAR: return 1;
    case BFLD_FLOAT: return sizeof(float);
    case BFLD_DOUBLE: return sizeof(double);
    case BFLD_PTR: return sizeof(char *);
    default: return 0;
    }
}

const char *type_name(int type)
{
    static const char *const names[] = {"short",  "long",  "char",  "float", "double", "string",
                                        "carray", nullptr, nullptr, "ptr",   "ubf",    "view"};
    return type >= 0 && type <= BFLD_MAX ? names[type] : nullptr;
}

// Repeats the tests of header_sound in order to name the reason. Call it only after that check
// failed: with a good magic it blames the sizes without testing them.
int header_refused(const UBFH *p_ub)
{
    if (!p_ub)
    {
        UBF_ERR(BNOTFLD, LEV_BAD, "buffer is null");
        return -1;
    }
    Header h;
    memcpy(&h, p_ub, sizeof(h));
    if (memcmp(h.magic, MAGIC, sizeof(MAGIC)) != 0)
    {
        UBF_ERR(BNOTFLD, LEV_BAD, "no UBF header at %p", (const void *)p_ub);
        return -1;
    }
    UBF_ERR(BALIGNERR, LEV_BAD, "bad header sizes: allocated %u, used %u", h.size, h.used);
    return -1;
}

int scan(const UBFH *p_ub, size_t used, size_t start, BFLDID id, BFLDOCC occ, Rec &r, size_t &end, BFLDOCC &count)
{
    count = 0;
    size_t off = start;
    while (off < used)
    {
        Rec cur;
        if (read_rec(p_ub, used, off, cur) != 0)
            return -1;
        // Records are in ascending id order, so a greater id proves that no further occurrence
        // follows. Records beyond this point stay unchecked.
        if (cur.id > id)
            break;
        if (cur.id == id)
        {
            // A negative occ never equals count, so such a call runs through all occurrences and
            // only counts. On a hit the scan stops at once: count is occ + 1 and end lies right
            // behind that record, even when more occurrences follow.
            if (count == occ)
            {
                r = cur;
                end = cur.next;
                count++;
                return 1;
            }
            count++;
        }
        off = cur.next;
    }
    // The place to insert at: the first record with a greater id, or the used size. With a single
    // short in the buffer (16 bytes of header, 8 of head, 8 padded) a greater id ends at 32.
    end = off;
    return 0;
}

int rec_damaged(size_t off, size_t used, const RecHead &h, bool head_fits)
{
    // When the head does not fit, read_rec passes a zeroed h, so its id and length are left out of
    // the message.
    if (!head_fits)
        UBF_ERR(BALIGNERR, LEV_BAD, "field record at offset %zu runs past the used size %zu", off, used);
    else
        UBF_ERR(BALIGNERR, LEV_BAD, "bad field record at offset %zu: id %d, length %u", off, h.id, h.len);
    return -1;
}

int check_value(int type, const char *data, size_t len)
{
    switch (type)
    {
    case BFLD_STRING:
        // The stored length counts the terminator, so even an empty string has length 1.
        if (len == 0 || data[len - 1] != '\0')
        {
            UBF_ERR(BALIGNERR, LEV_BAD, "string value of %zu bytes is not terminated", len);
            return -1;
        }
        return 0;
    case BFLD_UBF: {
        // Must come first, as header_sound copies a whole header from data.
        if (len < HDR)
        {
            UBF_ERR(BALIGNERR, LEV_BAD, "embedded buffer of %zu bytes is too short", len);
            return -1;
        }
        if (!header_sound(data))
        {
            UBF_ERR(BALIGNERR, LEV_BAD, "embedded buffer header of %zu bytes is damaged", len);
            return -1;
        }
        Header h;
        memcpy(&h, data, sizeof(h));
        // Embedded buffers are compact, so both sizes equal the value's length; an empty one has
        // 16 in all three. This keeps a walk by the inner used size inside the record. The inner
        // records are not checked here.
        if (h.used != len || h.size != len)
        {
            UBF_ERR(BALIGNERR, LEV_BAD, "embedded buffer sizes %u/%u differ from its length %zu", h.size, h.used, len);
            return -1;
        }
        return 0;
    }
    case BFLD_VIEW: {
        // Finding a zero within the name field lets the code below use vname as a C string. The
        // length test has to precede the search.
        if (len < VIEWHDR || !memchr(data + offsetof(ViewHead, vname), 0, BVIEW_NAME_LEN + 1))
        {
            UBF_ERR(BALIGNERR, LEV_BAD, "view value of %zu bytes is damaged", len);
            return -1;
        }
        const char *vname = data + offsetof(ViewHead, vname);
        if (!vname[0])
        {
            // A view value without a name is the 40-byte head alone.
            if (len != VIEWHDR)
            {
                UBF_ERR(BALIGNERR, LEV_BAD, "empty view value carries %zu bytes", len - VIEWHDR);
                return -1;
            }
            return 0;
        }
        // a view that this process does not know is carried unchecked
        const ViewDef *v = find_view(vname, true);
        // A view with a 24-byte record must have a value of 64 bytes, head included.
        if (v && v->size != len - VIEWHDR)
        {
            UBF_ERR(BALIGNERR, LEV_BAD, "record of view %s holds %zu bytes, the view has %zu", vname, len - VIEWHDR,
                    v->size);
            return -1;
        }
        return 0;
    }
    // Nothing to check here for the other types: read_rec has compared fixed sizes already, and a
    // carray may hold any bytes.
    default: return 0;
    }
}

}  // namespace orv::ubf
