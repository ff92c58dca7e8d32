// expr_eval.cpp - Bboolev and Bfloatev: evaluate a compiled expression over a
// UBF buffer. The walk keeps its own stacks, so a tree of any depth is fine.
//
// Values: a field that is absent gives "no value", which makes every
// comparison and match false and propagates through arithmetic. Two texts
// compare as bytes; otherwise both sides become numbers (texts by parsing;
// text that is no number is NaN). Whole numbers stay integers until a
// floating operand meets them.
#include "expr_tree.hpp"
#include "print_fmt.hpp"

#include "ubf_priv.hpp"

#include <orvstd.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace orv::ubf::expr {

namespace {

enum class K : uint8_t
{
    Absent,
    Long,
    Double,
    Str
};

// A tagged value whose k says which of l, d or s/n holds the data. For Str, s is a borrowed
// pointer into the UBF buffer or the tree's constant text with its length in n, so a Value must
// not outlive either one or be used after the buffer changes.
struct Value
{
    K k = K::Absent;
    bool is_char = false;  // a char field: one byte, its code as a number
    int64_t l = 0;
    double d = 0;
    const char *s = nullptr;
    size_t n = 0;

    static Value of_long(int64_t v)
    {
        Value r;
        r.k = K::Long;
        r.l = v;
        return r;
    }
    static Value of_double(double v)
    {
        Value r;
        r.k = K::Double;
        r.d = v;
        return r;
    }
};

// Trying the occurrence combinations of F[?] repeats the walk of a
// comparison's operands, and nested comparisons multiply that: one
// evaluation may take this many steps beyond one per node.
constexpr long MAX_EXTRA_STEPS = 10'000'000;

// Text is true when it is non-empty, so the constant '0' counts as true. NaN differs from 0 and is
// true as well, while an absent value is false.
bool truth(const Value &v)
{
    switch (v.k)
    {
    case K::Long: return v.l != 0;
    case K::Double: return v.d != 0;
    case K::Str: return v.n > 0;
    default: return false;
    }
}

// Numeric form of a present value.
Value to_number(const Value &v)
{
    if (v.k != K::Str)
        return v;
    // A char field counts by its byte code, unlike a string: the char '5' becomes 53 and the
    // string '5' becomes 5. The unsigned cast keeps codes above 127 positive.
    if (v.is_char)
        return Value::of_long(static_cast<unsigned char>(v.s[0]));
    int64_t l;
    double d;
    switch (fmt::parse_number(v.s, v.n, l, d))
    {
    case fmt::NumKind::Long: return Value::of_long(l);
    case fmt::NumKind::Double: return Value::of_double(d);
    default: return Value::of_double(std::numeric_limits<double>::quiet_NaN());
    }
}

// Expects a number, so texts must go through to_number first. Integers beyond 2^53 may be rounded
// here, which is why callers handle the case of two Longs before they get to this conversion.
double as_double(const Value &v) { return v.k == K::Long ? static_cast<double>(v.l) : v.d; }

int64_t as_long(const Value &v)
{
    if (v.k == K::Long)
        return v.l;
    // saturate instead of the undefined conversion of big or NaN doubles
    if (std::isnan(v.d))
        return 0;
    // The limit is 2^63, the first double above the int64_t range. Inside the limits the cast
    // drops the fraction, so 2.9 gives 2 and -2.9 gives -2.
    if (v.d >= 9.2233720368547758e18)
        return std::numeric_limits<int64_t>::max();
    if (v.d <= -9.2233720368547758e18)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v.d);
}

// One pending node of the walk. The stage records how far its operands have got, so that run() can
// leave the node for a child and later resume it.
struct Frame
{
    int32_t node;
    int32_t stage;
};

// Working storage that is reused between evaluations. frames holds nodes still in progress and
// vals holds finished results not yet consumed; the other vectors are indexed by the slot number
// of an F[?] operand.
struct Scratch
{
    std::vector<Frame> frames;
    std::vector<Value> vals;
    std::vector<BFLDOCC> bind;    // per slot: bound occurrence, -1 unbound
    std::vector<BFLDOCC> counts;  // per slot: occurrences while bound
    // per slot while bound: the values of all occurrences, fetched once so
    // that trying combinations does not search the buffer again
    std::vector<std::vector<Value>> occ_vals;
};

class Evaluator
{
public:
    // Resets whatever an earlier evaluation left in the scratch, including one that failed
    // halfway. occ_vals only grows and may hold old values, but with counts at 0 field_value does
    // not read them. The step limit allows four rounds per node, enough for the three that a
    // binary node takes in a plain walk; a tree of 5 nodes gets 10,000,020 steps.
    Evaluator(const Tree &t, UBFH *p_ub, Scratch &s)
        : t_(t), ub_(p_ub), s_(s), max_steps_(MAX_EXTRA_STEPS + 4 * static_cast<long>(t.nodes.size()))
    {
        s_.frames.clear();
        s_.vals.clear();
        s_.bind.assign(t.slot_node.size(), -1);
        s_.counts.assign(t.slot_node.size(), 0);
        if (s_.occ_vals.size() < t.slot_node.size())
            s_.occ_vals.resize(t.slot_node.size());
    }

    // Evaluate node `root`; false with Berror set on failure.
    bool value_of(int32_t root, Value &out);
    bool truth_of(int32_t node, bool &out);

private:
    bool run(int32_t root);
    bool field_value(const Node &n, Value &v);
    bool presence(const Node &n, bool &present);
    bool arith(Op op, const Value &a, const Value &b, Value &r);
    bool match(const Node &n, const Value &a, bool &r);
    bool start_scope(Frame &f, const Node &n, bool &any);
    bool next_combination(const Node &n);
    void end_scope(const Node &n);
    bool fail(int err, const char *fmt, const char *detail = "");
    void push(int32_t node) { s_.frames.push_back({node, 0}); }
    // Completes the current node by replacing its frame with one value. The caller's Frame
    // reference is dead after this call, so nothing may touch it afterwards.
    void result(const Value &v)
    {
        s_.frames.pop_back();
        s_.vals.push_back(v);
    }
    Value pop()
    {
        Value v = s_.vals.back();
        s_.vals.pop_back();
        return v;
    }

    const Tree &t_;
    UBFH *ub_;
    Scratch &s_;
    long steps_ = 0;
    long max_steps_;
};

// Always returns false, so that a caller can record the error and leave in one statement. The
// detail text fills the %s of the format.
bool Evaluator::fail(int err, const char *fmt, const char *detail)
{
    UBF_ERR(err, LEV_BAD, fmt, detail);
    return false;
}

BFLDOCC bound_occ(const Node &n, const Scratch &s)
{
    if (n.occ != OCC_ANY)
        return n.occ;
    BFLDOCC b = s.bind[n.slot];
    return b < 0 ? 0 : b;  // F[?] outside a comparison: its first occurrence
}

// Tells whether a field exists without looking at its content. An unbound F[?] asks for any
// occurrence at all, while a fixed or bound one asks for exactly that occurrence.
bool Evaluator::presence(const Node &n, bool &present)
{
    if (n.occ == OCC_ANY && s_.bind[n.slot] < 0)
    {
        BFLDOCC c = Boccur(ub_, n.fld);
        if (c < 0)
            return false;
        present = c > 0;
        return true;
    }
    int r = Bpres(ub_, n.fld, bound_occ(n, s_));
    if (r == 1)
    {
        present = true;
        return true;
    }
    if (Berror != 0 && Berror != BNOTPRES)
        return false;
    // A missing field is a normal answer here, so the BNOTPRES it may have raised must not remain
    // visible to the caller of the evaluation.
    orv::ubf::clear_error();
    present = false;
    return true;
}

// Reads one occurrence as a Value. While a comparison has F[?] bound and its occurrences loaded,
// the value comes from the cache; otherwise the buffer is searched. Returns true with an Absent
// value for a missing field and false only for a real error.
bool Evaluator::field_value(const Node &n, Value &v)
{
    if (n.occ == OCC_ANY && s_.bind[n.slot] >= 0 && s_.counts[n.slot] > 0)
    {
        v = s_.occ_vals[n.slot][s_.bind[n.slot]];
        return true;
    }
    BFLDLEN len = 0;
    char *p = Bfind(ub_, n.fld, bound_occ(n, s_), &len);
    v = Value();
    if (!p)
    {
        if (Berror != BNOTPRES)
            return false;
        clear_error();
        return true;  // absent
    }
    switch (Bfldtype(n.fld))
    {
    case BFLD_SHORT: {
        short x;
        // Copied bytewise, because p is a plain char pointer that promises no alignment for the
        // wider type.
        memcpy(&x, p, sizeof x);
        v = Value::of_long(x);
        break;
    }
    case BFLD_LONG: {
        long x;
        memcpy(&x, p, sizeof x);
        v = Value::of_long(x);
        break;
    }
    case BFLD_CHAR:
        v.k = K::Str;
        v.is_char = true;
        v.s = p;
        v.n = 1;
        break;
    case BFLD_FLOAT: {
        float x;
        memcpy(&x, p, sizeof x);
        v = Value::of_double(x);
        break;
    }
    case BFLD_DOUBLE: {
        double x;
        memcpy(&x, p, sizeof x);
        v = Value::of_double(x);
        break;
    }
    case BFLD_STRING:
        v.k = K::Str;
        v.s = p;
        // The text ends at its terminator, and the stored length bounds the search for it. A
        // carray below keeps its full length instead and may contain zero bytes.
        v.n = strnlen(p, static_cast<size_t>(len));
        break;
    case BFLD_CARRAY:
        v.k = K::Str;
        v.s = p;
        v.n = static_cast<size_t>(len);
        break;
    default:
        // embedded buffers and pointers have no single value: their presence
        v = Value::of_long(1);
        break;
    }
    return true;
}

// Computes one binary arithmetic or bit operation. Bit operators turn both sides into integers
// first, so 6.7 & 3 is 6 & 3 = 2. Two integers stay integers, with 7 / 2 giving 3 and -7 % 2
// giving -1; if either side is floating, 7 / 2.0 gives 3.5.
bool Evaluator::arith(Op op, const Value &a0, const Value &b0, Value &r)
{
    if (a0.k == K::Absent || b0.k == K::Absent)
    {
        r = Value();
        return true;
    }
    Value a = to_number(a0), b = to_number(b0);
    if (op == Op::BitAnd || op == Op::BitOr || op == Op::BitXor)
    {
        int64_t x = as_long(a), y = as_long(b);
        r = Value::of_long(op == Op::BitAnd ? (x & y) : op == Op::BitOr ? (x | y) : (x ^ y));
        return true;
    }
    if (a.k == K::Long && b.k == K::Long)
    {
        // unsigned arithmetic wraps instead of overflowing
        uint64_t x = static_cast<uint64_t>(a.l), y = static_cast<uint64_t>(b.l);
        switch (op)
        {
        case Op::Add: r = Value::of_long(static_cast<int64_t>(x + y)); return true;
        case Op::Sub: r = Value::of_long(static_cast<int64_t>(x - y)); return true;
        case Op::Mul: r = Value::of_long(static_cast<int64_t>(x * y)); return true;
        case Op::Div:
        case Op::Mod:
            if (b.l == 0)
                return fail(BEBADOP, "expression: %s by zero", op == Op::Div ? "division" : "modulo");
            // The remainder needs this branch too, since INT64_MIN % -1 is just as undefined in
            // C++. The unsigned 0 - x negates the dividend and leaves INT64_MIN as it is.
            if (b.l == -1)  // INT64_MIN / -1 does not fit
                r = Value::of_long(op == Op::Div ? static_cast<int64_t>(0 - x) : 0);
            else
                r = Value::of_long(op == Op::Div ? a.l / b.l : a.l % b.l);
            return true;
        default: break;
        }
    }
    double x = as_double(a), y = as_double(b);
    switch (op)
    {
    case Op::Add: r = Value::of_double(x + y); return true;
    case Op::Sub: r = Value::of_double(x - y); return true;
    case Op::Mul: r = Value::of_double(x * y); return true;
    case Op::Div:
    case Op::Mod:
        if (y == 0)
            return fail(BEBADOP, "expression: %s by zero", op == Op::Div ? "division" : "modulo");
        r = Value::of_double(op == Op::Div ? x / y : std::fmod(x, y));
        return true;
    default: break;
    }
    return fail(BEBADOP, "expression: bad arithmetic operator");
}

// Orders two present values as -1, 0 or 1-like signs. Texts compare by bytes and then by length,
// so 'ab' sorts before 'abc' and '10' before '9'; the text '10' against the number 9 compares as
// 10 > 9. A NaN on either side has no order and is reported through undefined.
int compare(const Value &a0, const Value &b0, bool &undefined)
{
    undefined = false;
    if (a0.k == K::Str && b0.k == K::Str)
    {
        int c = memcmp(a0.s, b0.s, std::min(a0.n, b0.n));
        if (c == 0)
            c = a0.n < b0.n ? -1 : a0.n > b0.n ? 1 : 0;
        return c;
    }
    Value a = to_number(a0), b = to_number(b0);
    if (a.k == K::Long && b.k == K::Long)
        return a.l < b.l ? -1 : a.l > b.l ? 1 : 0;
    double x = as_double(a), y = as_double(b);
    if (std::isnan(x) || std::isnan(y))
    {
        undefined = true;
        return 0;
    }
    return x < y ? -1 : x > y ? 1 : 0;
}

bool compare_op(Op op, const Value &a, const Value &b)
{
    if (a.k == K::Absent || b.k == K::Absent)
        return false;
    bool undefined;
    int c = compare(a, b, undefined);
    // NaN is unequal to everything, itself included, so != holds and the other five comparisons
    // fail.
    if (undefined)
        return op == Op::Ne;
    switch (op)
    {
    case Op::Lt: return c < 0;
    case Op::Le: return c <= 0;
    case Op::Gt: return c > 0;
    case Op::Ge: return c >= 0;
    case Op::Eq: return c == 0;
    case Op::Ne: return c != 0;
    default: return false;
    }
}

// Applies the node's compiled regular expression to the value's text; numbers are printed into buf
// first. The match must span the entire text: pattern 'b' does not match 'abc', but '.*b.*' does.
// An absent value yields false for both Match and NoMatch.
bool Evaluator::match(const Node &n, const Value &a, bool &r)
{
    if (a.k == K::Absent)
    {
        r = false;
        return true;
    }
    char buf[64];
    const char *s = a.s;
    size_t len = a.n;
    if (a.k == K::Long)
    {
        len = static_cast<size_t>(snprintf(buf, sizeof buf, "%lld", static_cast<long long>(a.l)));
        s = buf;
    }
    else if (a.k == K::Double)
    {
        len = fmt::format_double(a.d, buf, sizeof buf);
        s = buf;
    }
    regmatch_t m[1];
    m[0].rm_so = 0;
    // REG_STARTEND makes regexec take the text's range from m[0]. This is needed because field
    // text is given by length and may lack a terminator or contain zero bytes.
    m[0].rm_eo = static_cast<regoff_t>(len);
    int rc = regexec(&t_.regexes[n.rx]->re, s, 1, m, REG_STARTEND);
    if (rc != 0 && rc != REG_NOMATCH)
        return fail(BEINVAL, "expression: regular expression could not be applied%s");
    bool whole = rc == 0 && m[0].rm_so == 0 && m[0].rm_eo == static_cast<regoff_t>(len);
    // Match wants whole to be true and NoMatch wants it false, so one equality test serves both.
    r = whole == (n.op == Op::Match);
    return true;
}

// Bind every F[?] of a comparison to occurrence 0; false in `any` when one of
// them has no occurrence at all (then no combination can satisfy it).
bool Evaluator::start_scope(Frame &f, const Node &n, bool &any)
{
    any = true;
    for (int32_t slot : t_.scopes[n.scope])
    {
        const Node &fn = t_.nodes[t_.slot_node[slot]];
        BFLDOCC c = Boccur(ub_, fn.fld);
        if (c < 0)
            return false;
        if (c == 0)
            any = false;
        auto &vals = s_.occ_vals[slot];
        vals.resize(static_cast<size_t>(c));
        s_.counts[slot] = 0;  // field_value reads the buffer while filling
        for (BFLDOCC o = 0; o < c; o++)
        {
            // With counts at 0 and the slot bound to o, field_value fetches occurrence o from the
            // buffer. Setting counts after the loop is what switches later reads over to the
            // cache.
            s_.bind[slot] = o;
            if (!field_value(fn, vals[o]))
            {
                end_scope(n);
                return false;
            }
        }
        s_.counts[slot] = c;
        s_.bind[slot] = 0;
    }
    if (!any)
        end_scope(n);
    return true;
}

// Steps the bound occurrences like an odometer whose first slot turns fastest. With counts 2 and 3
// the pairs run (0,0), (1,0), (0,1), (1,1), (0,2), (1,2); the next call wraps all slots to 0 and
// returns false.
bool Evaluator::next_combination(const Node &n)
{
    for (int32_t slot : t_.scopes[n.scope])
    {
        if (++s_.bind[slot] < s_.counts[slot])
            return true;
        s_.bind[slot] = 0;
    }
    return false;
}

// Unbinds the slots, after which F[?] reads as its first occurrence again and presence() asks for
// any occurrence.
void Evaluator::end_scope(const Node &n)
{
    for (int32_t slot : t_.scopes[n.scope])
    {
        s_.bind[slot] = -1;
        s_.counts[slot] = 0;
    }
}

// A lone field as the whole expression is judged by presence, not content: a long field holding 0
// gives true here, while value_of returns its 0.
bool Evaluator::truth_of(int32_t node, bool &out)
{
    const Node &n = t_.nodes[node];
    if (n.op == Op::Field)
        return presence(n, out);
    Value v;
    if (!value_of(node, v))
        return false;
    out = truth(v);
    return true;
}

bool Evaluator::value_of(int32_t root, Value &out)
{
    if (!run(root))
        return false;
    out = pop();
    return true;
}

// Walks the tree without recursion. Each round looks at the top frame, which either pushes a child
// and waits or finishes through result(), leaving exactly one value on vals. When the frames are
// back at base, the root's value is on top for value_of to pop. After a failure both stacks keep
// leftovers, which the next Evaluator clears.
bool Evaluator::run(int32_t root)
{
    size_t base = s_.frames.size();
    push(root);
    while (s_.frames.size() > base)
    {
        if (++steps_ > max_steps_)
            return fail(BEINVAL, "expression: more than %s evaluation steps (too many occurrence combinations)",
                        std::to_string(max_steps_).c_str());
        Frame &f = s_.frames.back();
        const Node &n = t_.nodes[f.node];
        switch (n.op)
        {
        case Op::Field: {
            Value v;
            if (!field_value(n, v))
                return false;
            result(v);
            break;
        }
        case Op::ConstLong: result(Value::of_long(n.l)); break;
        case Op::ConstDouble: result(Value::of_double(n.d)); break;
        case Op::ConstStr: {
            Value v;
            v.k = K::Str;
            std::string_view sv = t_.str(n);
            v.s = sv.data();
            v.n = sv.size();
            result(v);
            break;
        }
        case Op::Not:
        case Op::And:
        case Op::Or: {
            // operands are truth values; a field alone stands for its presence
            if (f.stage == 2)
            {
                result(Value::of_long(truth(pop())));
                break;
            }
            if (f.stage == 1)
            {
                bool t = truth(pop());
                if (n.op == Op::Not)
                {
                    result(Value::of_long(!t));
                    break;
                }
                // And is settled by a false left side and Or by a true one, so t is already the
                // result. The right side is then not evaluated, and an error in it, such as a
                // division by zero, does not arise.
                if ((n.op == Op::And) != t)
                {
                    result(Value::of_long(t));  // the left side decides
                    break;
                }
            }
            int32_t child = f.stage == 0 ? n.a : n.b;
            // The stage must move on before push(), because growing the frames vector can leave f
            // dangling.
            f.stage++;
            const Node &c = t_.nodes[child];
            if (c.op != Op::Field)
            {
                push(child);
                break;
            }
            bool p;
            if (!presence(c, p))
                return false;
            // The presence goes straight onto vals without a frame for the child, just as if the
            // child had been walked and had finished.
            s_.vals.push_back(Value::of_long(p));
            break;  // the next round takes the stage that follows
        }
        case Op::Neg:
        case Op::BitNot:
            if (f.stage == 0)
            {
                f.stage = 1;
                push(n.a);
            }
            else
            {
                Value v = pop();
                if (v.k != K::Absent)
                {
                    v = to_number(v);
                    // ~ works on the truncated integer, so ~2.9 is ~2 = -3. Negation keeps the
                    // number's kind and wraps for INT64_MIN, which stays unchanged.
                    if (n.op == Op::BitNot)
                        v = Value::of_long(~as_long(v));
                    else if (v.k == K::Long)
                        v.l = static_cast<int64_t>(0 - static_cast<uint64_t>(v.l));
                    else
                        v.d = -v.d;
                }
                result(v);
            }
            break;
        default: {
            // binary operators that take values; comparisons with F[?]
            // operands try occurrence combinations until one is true
            bool scoped = n.scope >= 0;
            if (f.stage == 0)
            {
                if (scoped)
                {
                    bool any;
                    if (!start_scope(f, n, any))
                        return false;
                    // With no occurrence to try, the comparison is false whatever its operator:
                    // F[?] != 'x' is false when F is missing.
                    if (!any)
                    {
                        result(Value::of_long(0));
                        break;
                    }
                }
                f.stage = 1;
            }
            if (f.stage == 1)
            {
                f.stage = 2;
                push(n.a);
                break;
            }
            if (f.stage == 2)
            {
                f.stage = 3;
                push(n.b);
                break;
            }
            // The operands come off in reverse order, since b was pushed last. For a match b is
            // not used further, as match() takes the compiled expression from the node.
            Value b = pop();
            Value a = pop();
            Value r;
            if (n.op == Op::Match || n.op == Op::NoMatch)
            {
                bool m;
                if (!match(n, a, m))
                    return false;
                r = Value::of_long(m);
            }
            else if (n.op >= Op::Lt && n.op <= Op::Ne)
            {
                r = Value::of_long(compare_op(n.op, a, b));
            }
            else if (!arith(n.op, a, b, r))
            {
                return false;
            }
            if (scoped)
            {
                // On a false result the next combination is bound and stage 1 walks both operands
                // again under it. If F holds 3, 5 and 9, F[?] > 4 fails on 3, succeeds on 5 and
                // never tries 9. The scope is closed before the result is handed over.
                if (!truth(r) && next_combination(n))
                {
                    f.stage = 1;
                    break;
                }
                end_scope(n);
            }
            result(r);
            break;
        }
        }
    }
    return true;
}

// One scratch per thread saves allocating the vectors on each call. Only one Evaluator may be
// active on a thread at a time, since constructing another resets these stacks.
thread_local Scratch t_scratch;

bool check_buffer(UBFH *p_ub, const char *func)
{
    if (!p_ub)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "%s: buffer is null", func);
        return false;
    }
    if (!Bisubf(p_ub))
    {
        UBF_ERR(BNOTFLD, LEV_BAD, "%s: not a UBF buffer", func);
        return false;
    }
    return true;
}

}  // namespace

}  // namespace orv::ubf::expr

using namespace orv::ubf::expr;

// Returns 1 for true, 0 for false and -1 for failure with the error set. The tree and the buffer
// are both checked before any evaluation starts.
extern "C" int Bboolev(UBFH *p_ub, char *tree)
{
    orv::ubf::clear_error();
    Tree *t = tree_of(tree, "Bboolev");
    if (!t || !check_buffer(p_ub, "Bboolev"))
        return -1;
    Evaluator ev(*t, p_ub, t_scratch);
    bool r;
    if (!ev.truth_of(t->root, r))
        return -1;
    return r ? 1 : 0;
}

extern "C" double Bfloatev(UBFH *p_ub, char *tree)
{
    // cleared first, so that a result of -1.0 can be told from a failure
    orv::ubf::clear_error();
    Tree *t = tree_of(tree, "Bfloatev");
    if (!t || !check_buffer(p_ub, "Bfloatev"))
        return -1.0;
    Evaluator ev(*t, p_ub, t_scratch);
    Value v;
    if (!ev.value_of(t->root, v))
        return -1.0;
    // An absent result counts as 0.0 and is not an error. Text is parsed as a number, so text that
    // is no number returns NaN.
    if (v.k == K::Absent)
        return 0.0;
    return as_double(to_number(v));
}
