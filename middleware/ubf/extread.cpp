// extread.cpp - Bextread: reads the text form that Bfprint writes back into
// a buffer, replacing what the buffer held.
//
// The text is read up to an empty line or the end of the stream and built in
// private memory first, so a refusal leaves the caller's buffer as it was.
// When the caller's buffer is too small (BNOSPACE), the complete result is
// kept for the calling thread and handed over by the next Bextread on the
// same stream: a caller that grows its buffer and calls again gets the whole
// text, although the stream has already been read.
#include "print_fmt.hpp"
#include "text_form.hpp"
#include <orv/ubf/ubf_int.hpp>
#include <orv/ubf/view_fields.hpp>

#include "ubf_priv.hpp"

#include <orvstd.h>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orv::ubf::text {

namespace {

constexpr long FIRST_SIZE = 1024;  // private buffers start here and double

// A UBF buffer in malloc'ed memory that grows on demand and frees what it
// owns (pointed buffers) when it goes.
class GrowingUbf
{
public:
    GrowingUbf() = default;
    GrowingUbf(const GrowingUbf &) = delete;
    GrowingUbf &operator=(const GrowingUbf &) = delete;
    // loc_ can be taken along because the memory itself stays where it is and only its owner
    // changes. Clearing o.p_ keeps the source's destructor from freeing the same block.
    GrowingUbf(GrowingUbf &&o) noexcept : p_(o.p_), size_(o.size_), loc_(o.loc_) { o.p_ = nullptr; }
    GrowingUbf &operator=(GrowingUbf &&o) noexcept
    {
        if (this != &o)
        {
            reset();
            p_ = o.p_;
            size_ = o.size_;
            loc_ = o.loc_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~GrowingUbf() { reset(); }

    // Drops any buffer held before, so an object can be set up again. On failure p_ is null and
    // the object owns nothing.
    bool init(long size)
    {
        reset();
        p_ = static_cast<char *>(malloc(static_cast<size_t>(size)));
        if (!p_)
        {
            UBF_ERR(BMALLOC, LEV_BAD, "Bextread: out of memory (%ld bytes)", size);
            return false;
        }
        size_ = size;
        loc_ = {};
        if (init_new(p_, static_cast<BFLDLEN>(size)) != 0)
        {
            // Plain free rather than reset(): the memory never became a valid buffer, so
            // release_owned must not walk it.
            free(p_);
            p_ = nullptr;
            return false;
        }
        return true;
    }

    void reset()
    {
        if (p_)
        {
            // The pointed buffers are found through the buffer itself, so they have to be released
            // before its memory is freed.
            release_owned(p_);
            free(p_);
            p_ = nullptr;
        }
    }

    // add in ascending order cheaply, growing the memory when full
    bool add(BFLDID id, char *v, BFLDLEN len)
    {
        // Each turn tries the same value again with twice the memory until it fits; an error other
        // than BNOSPACE ends the loop. A 3000-byte value does not fit a fresh 1024-byte buffer or
        // the 2048 bytes after it, so it is stored at 4096 at the earliest.
        for (;;)
        {
            if (Baddfast(p_, id, v, len, &loc_) == 0)
                return true;
            if (Berror != BNOSPACE)
                return false;
            long need = size_ * 2;
            // Keeps the size below 2^31. Starting from 1024, the largest size reached is 2^30; the
            // next doubling is refused here.
            if (need > 0x7ffffff0L)
            {
                UBF_ERR(BNOSPACE, LEV_BAD, "Bextread: text holds more than a buffer can");
                return false;
            }
            char *np = static_cast<char *>(realloc(p_, static_cast<size_t>(need)));
            // A failed realloc leaves the old block alive, and p_ still owns it, so the destructor
            // frees it as usual.
            if (!np)
            {
                UBF_ERR(BMALLOC, LEV_BAD, "Bextread: out of memory (%ld bytes)", need);
                return false;
            }
            p_ = np;
            size_ = need;
            loc_ = {};  // pointed into the old memory
            // The buffer records its own size; unless it learns the new one, the next Baddfast
            // would find it just as full as before.
            if (set_alloc_size(p_, need) != 0)
                return false;
        }
    }

    UBFH *get() const { return p_; }

private:
    char *p_ = nullptr;
    long size_ = 0;
    Bfld_loc_info_t loc_{};
};

// Where a complete result waits for the retry with a larger buffer.
struct StreamKey
{
    FILE *f = nullptr;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t pos = -1;

    // The FILE pointer alone is not enough, since a closed stream's address can be reused by the
    // next fopen. Descriptor, device, inode and position are therefore compared as well. Where
    // fstat fails, device and inode stay 0; on a pipe ftello gives -1, so the position tells
    // nothing there.
    static StreamKey of(FILE *f)
    {
        StreamKey k;
        k.f = f;
        k.fd = fileno(f);
        struct stat st;
        if (k.fd >= 0 && fstat(k.fd, &st) == 0)
        {
            k.dev = st.st_dev;
            k.ino = st.st_ino;
        }
        // With the position in the key, a caller that rewinds or reads on between two calls gets a
        // fresh read instead of the kept result.
        k.pos = ftello(f);
        return k;
    }
    bool operator==(const StreamKey &o) const
    {
        return f == o.f && fd == o.fd && dev == o.dev && ino == o.ino && pos == o.pos;
    }
};

// key and buf mean something only while set is true.
struct Pending
{
    StreamKey key;
    GrowingUbf buf;
    bool set = false;
};

// One waiting result per thread, so no lock is needed. If it is never fetched, it is freed by the
// next call on another stream or position, or when the thread ends.
thread_local Pending t_pending;

// One nesting level of the text being read.
struct Level
{
    // Chooses which half of the struct is in use: ubf for a buffer level, or vname, rec and
    // vfields for a view level.
    bool is_view = false;
    // Stays BBADFLDID for the outermost level, which has no parent.
    BFLDID fld = BBADFLDID;  // the parent's field that receives this level
    GrowingUbf ubf;          // UBF level
    // view level
    std::string vname;
    std::vector<char> rec;
    struct VField
    {
        int type;
        // View lines carry no occurrence number, so repeated names are counted: three lines for
        // the same field fill occurrences 0, 1 and 2.
        BFLDOCC next_occ;
    };
    std::unordered_map<std::string, VField> vfields;
};

// levels_ is the stack of open levels. Entry 0 is the outermost buffer, and a line indented by n
// tabs belongs to entry n. A Reader is good for one run() only, because the stack is not emptied
// afterwards.
class Reader
{
public:
    explicit Reader(FILE *in) : in_(in) {}
    // getline allocates line_ with malloc, hence free.
    ~Reader() { free(line_); }
    // the whole buffer into out; false with Berror set
    bool run(GrowingUbf &out);

private:
    // The format is argument 3 and not 2, because the hidden this pointer counts as the first.
    bool fail(int err, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    bool close_level();
    bool field_line(std::string_view name, std::string_view value);
    bool view_line(Level &lv, std::string_view name, std::string_view value);
    bool open_view(BFLDID id, std::string_view value);
    bool encode(int type, std::string_view value, std::string &bytes);
    bool resolve(std::string_view name, BFLDID &id);

    FILE *in_;
    char *line_ = nullptr;
    size_t cap_ = 0;
    long lineno_ = 0;
    std::vector<std::unique_ptr<Level>> levels_;
    // Scratch space reused from line to line; its contents last only until the next encode().
    std::string bytes_;
    std::string unesc_;
};

// The result is false in every case, so callers can write return fail(...). Text beyond 399 bytes
// is cut off.
bool Reader::fail(int err, const char *fmt, ...)
{
    char msg[400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    UBF_ERR(err, LEV_BAD, "line %ld: %s", lineno_, msg);
    return false;
}

// printable form of a name from the input, for messages
std::string shown(std::string_view s)
{
    std::string out;
    // Input may hold control bytes or be very long, so at most 64 of its bytes are shown, in
    // escaped form.
    fmt::escape_bytes(out, s.data(), std::min<size_t>(s.size(), 64));
    return out;
}

bool Reader::resolve(std::string_view name, BFLDID &id)
{
    // A leading digit alone decides that the name is a numeric id; everything else is looked up in
    // the field tables.
    if (!name.empty() && name[0] >= '0' && name[0] <= '9')
    {
        // a field that had no name in the tables was printed as its id
        auto r = std::from_chars(name.data(), name.data() + name.size(), id);
        int t = r.ec == std::errc() ? Bfldtype(id) : -1;
        bool typed = (t >= BFLD_SHORT && t <= BFLD_CARRAY) || t == BFLD_PTR || t == BFLD_UBF || t == BFLD_VIEW;
        // from_chars stops at the first byte it cannot use, so the end pointer must be checked
        // too: 12x would otherwise pass as 12. The id must also carry a storable type and a
        // nonzero field number.
        if (r.ptr != name.data() + name.size() || id <= 0 || !typed || Bfldno(id) == 0)
            return fail(BBADNAME, "[%s] is not a field id", shown(name).c_str());
        return true;
    }
    // Bfldid wants a terminated string, and name is only a slice of the line.
    std::string n(name);
    id = Bfldid(n.data());
    if (id == BBADFLDID)
        return fail(BBADNAME, "unknown field name [%s]", shown(name).c_str());
    return true;
}

// Turns the text of one value into the bytes stored for its type: numbers in the machine's own
// representation, the other types as unescaped bytes.
bool Reader::encode(int type, std::string_view v, std::string &bytes)
{
    bytes.clear();
    // The entire text must be one number in range. An empty value, "+5", " 5" and "5 " are
    // refused, and so is 40000 for a short, as it exceeds 32767.
    auto whole = [&](auto &x) {
        auto r = std::from_chars(v.data(), v.data() + v.size(), x);
        return r.ec == std::errc() && r.ptr == v.data() + v.size() && !v.empty();
    };
    auto put = [&](const auto &x) { bytes.append(reinterpret_cast<const char *>(&x), sizeof x); };
    switch (type)
    {
    case BFLD_SHORT: {
        short x;
        if (!whole(x))
            return fail(BSYNTAX, "[%s] is no short value", shown(v).c_str());
        put(x);
        return true;
    }
    case BFLD_LONG: {
        long x;
        if (!whole(x))
            return fail(BSYNTAX, "[%s] is no long value", shown(v).c_str());
        put(x);
        return true;
    }
    case BFLD_FLOAT: {
        float x;
        if (!whole(x))
            return fail(BSYNTAX, "[%s] is no float value", shown(v).c_str());
        put(x);
        return true;
    }
    case BFLD_DOUBLE: {
        double x;
        if (!whole(x))
            return fail(BSYNTAX, "[%s] is no double value", shown(v).c_str());
        put(x);
        return true;
    }
    default: break;
    }
    size_t bad = 0;
    // Types that did not return from the switch take their value as escaped bytes. A carray may
    // then hold anything, zero bytes included, and may be empty.
    if (!fmt::unescape_bytes(v, bytes, &bad))
        return fail(BSYNTAX, "bad escape at byte %zu of the value (\\\\ or \\hh expected)", bad + 1);
    if (type == BFLD_CHAR && bytes.size() != 1)
        return fail(BSYNTAX, "a char value is one byte, not %zu", bytes.size());
    if (type == BFLD_STRING)
    {
        // A zero byte inside would end the C string early and silently lose the rest. The
        // terminator is added after this test and counts in the length, so abc is stored as 4
        // bytes.
        if (bytes.find('\0') != std::string::npos)
            return fail(BSYNTAX, "a string value cannot hold a zero byte");
        bytes.push_back('\0');
    }
    return true;
}

bool Reader::open_view(BFLDID id, std::string_view value)
{
    size_t bad = 0;
    // The length limit also protects close_level, which copies the name into the fixed vname
    // array. A zero byte is refused because the name is used as a C string from here on.
    if (!fmt::unescape_bytes(value, unesc_, &bad) || unesc_.size() > BVIEW_NAME_LEN ||
        unesc_.find('\0') != std::string::npos)
        return fail(BBADVIEW, "[%s] is no view name", shown(value).c_str());
    Level &parent = *levels_.back();
    // A view field without a view name is stored at once as an empty value. No level is opened, so
    // an indented line after it is refused by run().
    if (unesc_.empty())
    {
        BVIEWFLD vf{};
        return parent.ubf.add(id, reinterpret_cast<char *>(&vf), 0);
    }
    auto lv = std::make_unique<Level>();
    lv->is_view = true;
    lv->fld = id;
    lv->vname = unesc_;
    long size = Bvsizeof(lv->vname.data());
    if (size < 0)
        return fail(BBADVIEW, "unknown view [%s]", shown(unesc_).c_str());
    lv->rec.assign(static_cast<size_t>(size), 0);
    if (Bvsinit(lv->rec.data(), lv->vname.data()) != 0)
        return false;
    std::vector<ViewFieldInfo> fields;
    if (!view_fields(lv->vname.c_str(), fields))
        return false;
    for (ViewFieldInfo &f : fields)
        lv->vfields[std::move(f.cname)] = {f.type, 0};
    // The level is pushed only when the record and its field list are ready, so view_line never
    // meets a half-built one. View levels open no further levels.
    levels_.push_back(std::move(lv));
    return true;
}

bool Reader::view_line(Level &lv, std::string_view name, std::string_view value)
{
    auto it = lv.vfields.find(std::string(name));
    if (it == lv.vfields.end())
        return fail(BNOCNAME, "view %s has no field [%s]", lv.vname.c_str(), shown(name).c_str());
    if (!encode(it->second.type, value, bytes_))
        return false;
    BFLDOCC occ = it->second.next_occ++;
    // bytes_ was encoded in the field's own type, and that same type is passed along, so the two
    // must stay in step.
    if (CBvchg(lv.rec.data(), lv.vname.data(), const_cast<char *>(it->first.c_str()), occ, bytes_.data(),
               static_cast<BFLDLEN>(bytes_.size()), it->second.type) != 0)
    {
        // Berror is read before fail() sets it again; the code stays the same and the message
        // gains the line number.
        int err = Berror;
        return fail(err, "cannot set %s.%s[%d]", lv.vname.c_str(), it->first.c_str(), occ);
    }
    return true;
}

// Plain and pointer values are stored right away. An embedded buffer or a named view only opens a
// level here and reaches its parent in close_level().
bool Reader::field_line(std::string_view name, std::string_view value)
{
    BFLDID id = BBADFLDID;
    if (!resolve(name, id))
        return false;
    Level &lv = *levels_.back();
    int type = Bfldtype(id);
    switch (type)
    {
    case BFLD_UBF: {
        if (!value.empty())
            return fail(BSYNTAX, "an embedded buffer field has no value on its own line");
        // levels_ includes the outermost buffer, so a size equal to MAX_DEPTH still lets one more
        // level open: MAX_DEPTH embedded levels below the top one.
        if (static_cast<int>(levels_.size()) > MAX_DEPTH)
            return fail(BEINVAL, "embedded buffers nest deeper than %d", MAX_DEPTH);
        auto sub = std::make_unique<Level>();
        sub->fld = id;
        if (!sub->ubf.init(256))
            return false;
        levels_.push_back(std::move(sub));
        return true;
    }
    case BFLD_VIEW: return open_view(id, value);
    case BFLD_PTR: {
        // Compared before unescaping, since the marker is matched as it stands in the text.
        if (value == PTR_UNPRINTABLE)
            return fail(BEINVAL, "pointer field [%s] was printed without the text of its buffer", shown(name).c_str());
        size_t bad = 0;
        if (!fmt::unescape_bytes(value, unesc_, &bad))
            return fail(BSYNTAX, "bad escape at byte %zu of the value", bad + 1);
        // Tells the two reasons for a null result apart when the message is chosen.
        bool registered;
        char *ptr = ptr_from_text(unesc_.data(), unesc_.size(), &registered);
        if (!ptr)
            return fail(BEINVAL,
                        registered ? "pointer field [%s]: the text does not make a buffer"
                                   : "pointer field [%s]: no text form of pointed buffers is available",
                        shown(name).c_str());
        // from here the buffer owns the pointed buffer
        return lv.ubf.add(id, reinterpret_cast<char *>(&ptr), 0);
    }
    default:
        if (!encode(type, value, bytes_))
            return false;
        return lv.ubf.add(id, bytes_.data(), static_cast<BFLDLEN>(bytes_.size()));
    }
}

// The innermost level is complete: store it in its parent.
bool Reader::close_level()
{
    // Needs at least two open levels, which run() checks before each call. Taking the level off
    // first makes back() the parent, while lv keeps the child's memory alive until the add is
    // done.
    std::unique_ptr<Level> lv = std::move(levels_.back());
    levels_.pop_back();
    GrowingUbf &parent = levels_.back()->ubf;
    if (lv->is_view)
    {
        BVIEWFLD vf{};
        // vf starts zeroed, so the name is copied without its terminator.
        memcpy(vf.vname, lv->vname.data(), lv->vname.size());
        vf.data = lv->rec.data();
        return parent.add(lv->fld, reinterpret_cast<char *>(&vf), 0);
    }
    return parent.add(lv->fld, lv->ubf.get(), 0);
}

// Reads line by line: count the tabs, close levels deeper than that, then hand name and value to
// the innermost level. After an embedded buffer's line at depth 0, lines with one tab fill it, and
// the next line without a tab closes it and continues in the outer buffer.
bool Reader::run(GrowingUbf &out)
{
    auto top = std::make_unique<Level>();
    if (!top->ubf.init(FIRST_SIZE))
        return false;
    levels_.push_back(std::move(top));
    for (;;)
    {
        errno = 0;
        ssize_t n = getline(&line_, &cap_, in_);
        if (n < 0)
        {
            // getline returns -1 both at the end and on an error; only ferror tells them apart.
            if (ferror(in_))
                return fail(BEUNIX, "read failed: %s", strerror(errno));
            break;  // end of the stream ends the buffer too
        }
        lineno_++;
        std::string_view line(line_, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Only a line without any byte ends the buffer, after its line ending (\n or \r\n) is
        // removed. A line of tabs alone is a syntax error.
        if (line.empty())
            break;
        size_t depth = 0;
        while (depth < line.size() && line[depth] == '\t')
            depth++;
        // With one embedded buffer open levels_ holds 2 entries, so 0 or 1 tabs are accepted and 2
        // are not.
        if (depth >= levels_.size())
            return fail(BSYNTAX, "indented deeper than the field above opens");
        // Levels close from the inside out, because each must be complete before it is stored in
        // its parent.
        while (levels_.size() > depth + 1)
            if (!close_level())
                return false;
        line.remove_prefix(depth);
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0)
            return fail(BSYNTAX, "a field name and a tab are expected");
        // Only the first tab separates; later ones stay part of the value.
        std::string_view name = line.substr(0, tab), value = line.substr(tab + 1);
        Level &lv = *levels_.back();
        if (lv.is_view ? !view_line(lv, name, value) : !field_line(name, value))
            return false;
    }
    // The text may end at any depth, so whatever is still open is closed here.
    while (levels_.size() > 1)
        if (!close_level())
            return false;
    // out is touched only on success.
    out = std::move(levels_.back()->ubf);
    return true;
}

// The result into the caller's buffer; BNOSPACE keeps it for the retry.
int deliver(UBFH *p_ub, FILE *inf, GrowingUbf &result)
{
    // result is either a fresh buffer or t_pending.buf itself, on a retry. In the second case the
    // reset below frees result, which is fine only because the copy is already made.
    if (Bcpy(p_ub, result.get()) == 0)
    {
        t_pending.buf.reset();
        t_pending.set = false;
        return 0;
    }
    // After any other error a fresh result is dropped by the caller, while a waiting one stays in
    // place.
    if (Berror != BNOSPACE)
        return -1;
    // A retry that is still too small has its result in t_pending already, so there is nothing to
    // move.
    if (!t_pending.set || &t_pending.buf != &result)
    {
        t_pending.buf = std::move(result);
        t_pending.set = true;
    }
    // Taken after reading, so it holds the position behind the text, which is where the retry will
    // find the stream.
    t_pending.key = StreamKey::of(inf);
    ORV_LOGU(log_debug, "Bextread: %ld bytes needed, buffer has %ld: kept for the next call on this stream",
             Bused(t_pending.buf.get()), Bsizeof(p_ub));
    return -1;
}

}  // namespace

}  // namespace orv::ubf::text

extern "C" int Bextread(UBFH *p_ub, FILE *inf)
{
    using namespace orv::ubf::text;
    if (!orv::ubf::text::check_args(p_ub, inf, "Bextread"))
        return -1;
    // This must come before any reading: the stream already stands behind the text, and reading
    // again would return the next buffer instead. If a first call needs 5000 bytes and has 1000,
    // it fails with BNOSPACE; the second, with a larger buffer, is served from here.
    if (t_pending.set)
    {
        if (t_pending.key == StreamKey::of(inf))
            return deliver(p_ub, inf, t_pending.buf);
        // left behind by a caller that did not retry
        t_pending.buf.reset();
        t_pending.set = false;
    }
    GrowingUbf result;
    Reader rd(inf);
    if (!rd.run(result))
        return -1;
    return deliver(p_ub, inf, result);
}
