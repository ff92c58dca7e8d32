// expr_compile.cpp - Bboolco: turns the text of a boolean expression into a
// flat tree. Operator precedence parsing with explicit stacks, so neither
// deep nesting nor long chains use the C stack.
#include "expr_lexer.hpp"
#include "expr_tree.hpp"
#include "print_fmt.hpp"

#include "ubf_priv.hpp"

#include <orvstd.h>

#include <climits>
#include <cstring>
#include <new>

namespace orv::ubf::expr {

// Compiles expression text into a Tree whose nodes refer to each other by index. Compiler::run
// pulls tokens from the lexer, keeps waiting operators on one stack and finished operands on
// another, and calls reduce to join them into a new node. Children are therefore stored before
// their parents, an order that assign_scopes depends on when it groups the F[?] references at the
// end. Bboolco hands the finished tree to the caller as an opaque handle, which tree_of checks and
// Btreefree releases.
const char *op_text(Op op)
{
    switch (op)
    {
    case Op::Neg: return "-";
    case Op::Not: return "!";
    case Op::BitNot: return "~";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Match: return "%%";
    case Op::NoMatch: return "!%";
    case Op::BitAnd: return "&";
    case Op::BitXor: return "^";
    case Op::BitOr: return "|";
    case Op::And: return "&&";
    case Op::Or: return "||";
    default: return "?";
    }
}

namespace {

// A higher number binds tighter. Unary operators get 10, above all binary ones, so -a * b negates
// a first. Matches rank with equality, and & ranks below ==, as in C.
int precedence(Op op)
{
    switch (op)
    {
    case Op::Or: return 1;
    case Op::And: return 2;
    case Op::BitOr: return 3;
    case Op::BitXor: return 4;
    case Op::BitAnd: return 5;
    case Op::Eq:
    case Op::Ne:
    case Op::Match:
    case Op::NoMatch: return 6;
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: return 7;
    case Op::Add:
    case Op::Sub: return 8;
    case Op::Mul:
    case Op::Div:
    case Op::Mod: return 9;
    default: return 10;  // unary
    }
}

// Relies on the enum keeping the comparisons and matches together, from Lt to NoMatch; an operator
// placed between them would count as a comparison.
bool is_comparison(Op op) { return op >= Op::Lt && op <= Op::NoMatch; }

// operators whose operands are used as values (not as truth values)
bool takes_values(Op op) { return op != Op::Not && op != Op::And && op != Op::Or; }

// Fields of these types hold no single value, so reduce rejects them as operands of operators that
// use values.
bool is_container_type(int type) { return type == BFLD_UBF || type == BFLD_VIEW || type == BFLD_PTR; }

// An operator waiting for its right operand, or an open parenthesis. With paren set, op is only a
// filler and must not be read.
struct StackEntry
{
    bool paren;
    Op op;
    size_t pos;
};

// Good for one run, since success gives the tree away. The text and the resolver are held by
// pointer and reference, so both must outlive the object. On an error the unfinished tree is freed
// with the compiler.
class Compiler
{
public:
    Compiler(const char *text, const FieldResolver &resolve) : text_(text), lex_(text), resolve_(resolve) {}

    Tree *run();

private:
    bool syntax(size_t pos, const std::string &msg, int err = BSYNTAX);
    bool reduce(const StackEntry &e);
    bool field_ref(Token &t);
    bool add_regex(Node &n, size_t pos);
    void assign_scopes();
    uint32_t add_string(const std::string &s);

    const char *text_;
    Lexer lex_;
    const FieldResolver &resolve_;
    std::unique_ptr<Tree> tree_ = std::make_unique<Tree>();
    std::vector<int32_t> out_;
    std::vector<size_t> out_pos_;  // where each operand on out_ started, for messages
    Token tok_;
    // Set when field_ref has read one token too many; run then uses tok_ instead of asking the
    // lexer.
    bool have_peek_ = false;
};

// Always returns false, so that a caller can report and fail in one statement. Positions are kept
// from zero and shown from one, and at most 200 bytes of the text are quoted.
bool Compiler::syntax(size_t pos, const std::string &msg, int err)
{
    size_t n = strlen(text_);
    std::string shown;
    fmt::escape_bytes(shown, text_, std::min<size_t>(n, 200));
    UBF_ERR(err, LEV_BAD, "%s at position %zu of expression [%s%s]", msg.c_str(), pos + 1, shown.c_str(),
            n > 200 ? "..." : "");
    return false;
}

// Returns an offset, not a pointer, because the shared string may move as it grows.
uint32_t Compiler::add_string(const std::string &s)
{
    uint32_t off = static_cast<uint32_t>(tree_->strings.size());
    tree_->strings += s;
    return off;
}

// How large the compiled form of an extended regular expression grows:
// bounded repetitions and '+' are expanded into copies when compiling, so
// nested ones multiply ("((a{255}){255}){255}" alone takes seconds, "a++++..."
// doubles with each '+'). Each atom counts 1 times the copies made of it by
// its own repetition and by those of every group around it.
long regex_cost(std::string_view p)
{
    constexpr long cap = 1L << 40;  // far above any limit, never overflows
    // Compares by division before multiplying, so the product cannot overflow; the inner test
    // avoids dividing by zero.
    auto mul = [](long a, long b) { return a > cap / (b ? b : 1) ? cap : a * b; };
    // The first entry stands for the whole pattern and is never popped. For "(ab){3}" the group
    // reaches 2, closing it adds 2 to the first entry, and the bound adds 2 * 2 more, giving 6.
    std::vector<long> sums{0};  // cost of the open groups' contents so far
    long last = 0;              // cost of the atom just before, for a repetition after it
    for (size_t i = 0; i < p.size(); i++)
    {
        char c = p[i];
        if (c == '(')
        {
            sums.push_back(0);
            last = 0;
        }
        else if (c == ')' && sums.size() > 1)
        {
            // An empty group still counts as one atom, so that repeating it has a cost.
            last = std::max(1L, sums.back());
            sums.pop_back();
            sums.back() = std::min(cap, sums.back() + last);
        }
        else if (c == '{')
        {
            // Takes the larger number of the bound: "{2,5}" counts as 5 and "{3,}" as 3.
            long bound = 0, cur = 0;
            size_t j = i + 1;
            for (; j < p.size() && ((p[j] >= '0' && p[j] <= '9') || p[j] == ','); j++)
            {
                cur = p[j] == ',' ? 0 : std::min(cap, cur * 10 + (p[j] - '0'));
                bound = std::max(bound, cur);
            }
            // Without a closing brace nothing is multiplied and i stays put, so the characters
            // after the brace are counted as ordinary atoms.
            if (j < p.size() && p[j] == '}')
            {
                // the atom already counted once: add the other bound - 1 copies
                sums.back() = std::min(cap, sums.back() + mul(last, std::max(bound, 1L) - 1));
                // The repeated atom becomes the new last, so stacked bounds multiply: "a{3}{4}"
                // goes from 3 to 3 + 3 * 3 = 12.
                last = mul(last, std::max(bound, 1L));
                i = j;
            }
        }
        else if (c == '+')
        {
            // compiled as the atom followed by its loop: one more copy
            sums.back() = std::min(cap, sums.back() + last);
            // Doubling last makes a following '+' copy both halves: "a++" costs 1, then 2, then 4.
            last = mul(last, 2);
        }
        else if (c == '|' || c == '*' || c == '?' || c == '^' || c == '$')
        {
            // loops and anchors add no copies
        }
        else
        {
            // An escaped character is one atom, and skipping it keeps "\(" or "\{" from being read
            // as a group or a bound.
            if (c == '\\' && i + 1 < p.size())
            {
                i++;
            }
            else if (c == '[')
            {
                // A whole bracket expression is one atom. A ']' directly after '[' or '[^' is a
                // member of the set and does not close it.
                size_t j = i + 1;
                if (j < p.size() && p[j] == '^')
                    j++;
                if (j < p.size() && p[j] == ']')
                    j++;
                for (; j < p.size() && p[j] != ']'; j++)
                    if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '='))
                    {
                        // Elements such as [:alpha:] contain a ']' of their own. e + 1 is that
                        // inner bracket, and the loop's j++ then steps past it.
                        size_t e = p.find(std::string{p[j + 1], ']'}, j + 2);
                        j = e == std::string_view::npos ? p.size() : e + 1;
                    }
                i = j;
            }
            last = 1;
            sums.back() = std::min(cap, sums.back() + 1);
        }
    }
    // Groups that were never closed still have entries here, so their contents are counted too.
    long total = 0;
    for (long v : sums)
        total = std::min(cap, total + v);
    return total;
}

// most expanded atoms of a regular expression (about 30 ms to compile)
constexpr long MAX_REGEX_COST = 100000;

// Compiles the pattern on the right of a match once, at compile time, which is why it must be a
// constant. The cost is checked before regcomp, as regcomp itself is the expensive step.
bool Compiler::add_regex(Node &n, size_t pos)
{
    const Node &pat = tree_->nodes[n.b];
    if (pat.op != Op::ConstStr)
        return syntax(pos, std::string("the right side of '") + op_text(n.op) + "' must be a string constant");
    std::string p(tree_->str(pat));
    std::string shown;
    fmt::escape_bytes(shown, p.data(), std::min<size_t>(p.size(), 100));
    // regcomp takes a C string and would silently stop at the zero byte, compiling only part of
    // the pattern.
    if (p.find('\0') != std::string::npos)
        return syntax(pos, "regular expression holds a zero byte", BEINVAL);
    if (regex_cost(p) > MAX_REGEX_COST)
        return syntax(pos,
                      "regular expression '" + shown + "' repeats too much (more than " +
                          std::to_string(MAX_REGEX_COST) + " expanded atoms)",
                      BEINVAL);
    // Not anchored: a match of the whole value is one that regexec reports
    // from its first to its last byte (the leftmost match is the longest).
    regex_t re;
    int rc = regcomp(&re, p.c_str(), REG_EXTENDED);
    if (rc != 0)
    {
        char msg[256];
        regerror(rc, &re, msg, sizeof msg);
        return syntax(pos, "bad regular expression '" + shown + "': " + msg, BEINVAL);
    }
    // The index is taken before the push, so it names the entry added next.
    n.rx = static_cast<int32_t>(tree_->regexes.size());
    tree_->regexes.push_back(std::make_unique<Regex>(re));
    return true;
}

// Pops the operands of one operator, checks them and pushes the new node in their place. The right
// operand was pushed last and so comes off first.
bool Compiler::reduce(const StackEntry &e)
{
    Node n;
    n.op = e.op;
    size_t need = is_unary(e.op) ? 1 : 2;
    if (out_.size() < need)
        return syntax(e.pos, "operand missing");
    if (need == 2)
    {
        n.b = out_.back();
        out_.pop_back();
        out_pos_.pop_back();
    }
    n.a = out_.back();
    size_t start = out_pos_.back();
    out_.pop_back();
    out_pos_.pop_back();
    if (takes_values(e.op))
    {
        for (int32_t c : {n.a, n.b})
        {
            // A negative index means no child, as for the second operand of a unary operator.
            if (c < 0)
                continue;
            const Node &cn = tree_->nodes[c];
            if (cn.op == Op::Field && is_container_type(Bfldtype(cn.fld)))
                return syntax(e.pos,
                              "field " + std::string(tree_->str(cn)) + " holds no single value for '" + op_text(e.op) +
                                  "' (only its presence can be tested)",
                              BEBADOP);
        }
    }
    if ((e.op == Op::Match || e.op == Op::NoMatch) && !add_regex(n, e.pos))
        return false;
    // Appended only after its operands, which gives a parent a higher index than its children.
    tree_->nodes.push_back(n);
    out_.push_back(static_cast<int32_t>(tree_->nodes.size() - 1));
    // The result starts where its text starts: at the operator for a prefix operator, at the left
    // operand otherwise.
    out_pos_.push_back(is_unary(e.op) ? std::min(start, e.pos) : start);
    return true;
}

bool Compiler::field_ref(Token &t)
{
    Node n;
    n.op = Op::Field;
    // t is the caller's tok_, which the lookahead below overwrites, so the position and the name
    // have to be used before that.
    size_t pos = t.pos;
    n.fld = resolve_(t.s);
    if (n.fld == BBADFLDID)
    {
        // Keeps the error the resolver set, if any, and falls back to BBADNAME.
        int err = Berror ? Berror : BBADNAME;
        return syntax(pos, "unknown field name " + t.s.substr(0, 64), err);
    }
    n.s_off = add_string(t.s);
    n.s_len = static_cast<uint32_t>(t.s.size());
    // optional occurrence: [n] or [?]
    if (!lex_.next(tok_))
        return syntax(lex_.error_pos(), lex_.error());
    if (tok_.kind == Tok::LBracket)
    {
        Token o;
        if (!lex_.next(o))
            return syntax(lex_.error_pos(), lex_.error());
        if (o.kind == Tok::Question)
            n.occ = OCC_ANY;
        else if (o.kind == Tok::Long && o.l <= INT_MAX)
            n.occ = static_cast<BFLDOCC>(o.l);
        else
            return syntax(o.pos, "occurrence must be a number or '?'");
        Token c;
        if (!lex_.next(c))
            return syntax(lex_.error_pos(), lex_.error());
        if (c.kind != Tok::RBracket)
            return syntax(c.pos, "']' expected");
        have_peek_ = false;
    }
    else
    {
        have_peek_ = true;  // tok_ is the next token already
    }
    tree_->nodes.push_back(n);
    out_.push_back(static_cast<int32_t>(tree_->nodes.size() - 1));
    out_pos_.push_back(pos);
    return true;
}

// Each F[?] belongs to the nearest comparison or match above it; that
// comparison is true when some combination of occurrences satisfies it.
// Nodes are created children first, so walking from the last index down
// visits every parent before its children.
void Compiler::assign_scopes()
{
    auto &nodes = tree_->nodes;
    std::vector<int32_t> scope_of(nodes.size(), -1);
    for (int32_t i = static_cast<int32_t>(nodes.size()) - 1; i >= 0; i--)
    {
        Node &n = nodes[i];
        // A comparison starts a new scope for its operands; other operators pass on the one they
        // are in.
        int32_t inherit = is_comparison(n.op) ? i : scope_of[i];
        for (int32_t c : {n.a, n.b})
            if (c >= 0)
                scope_of[c] = inherit;
        if (n.op == Op::Field && n.occ == OCC_ANY)
        {
            // In "F[?] == 1 && G[?] == 2" the walk meets G first, so G gets slot 0 in scope 0 and
            // F slot 1 in scope 1. The two vary independently, as they sit under different
            // comparisons.
            n.slot = static_cast<int32_t>(tree_->slot_node.size());
            tree_->slot_node.push_back(i);
            int32_t s = scope_of[i];
            // An F[?] outside any comparison, such as a bare presence test, keeps its slot but
            // joins no scope.
            if (s >= 0)
            {
                Node &cmp = nodes[s];
                if (cmp.scope < 0)
                {
                    cmp.scope = static_cast<int32_t>(tree_->scopes.size());
                    tree_->scopes.emplace_back();
                }
                tree_->scopes[cmp.scope].push_back(n.slot);
            }
        }
    }
}

// Alternates between expecting an operand and expecting an operator. For "1 + 2 * 3" the '+'
// waits, as '*' binds tighter; the end of the text reduces '*' and then '+', whose node becomes
// the root.
Tree *Compiler::run()
{
    std::vector<StackEntry> ops;
    // Also tells the two uses of '-' apart: a sign where an operand is due, a subtraction
    // elsewhere.
    bool expect_operand = true;
    for (;;)
    {
        if (!have_peek_ && !lex_.next(tok_))
        {
            syntax(lex_.error_pos(), lex_.error());
            return nullptr;
        }
        have_peek_ = false;
        Token &t = tok_;
        if (expect_operand)
        {
            switch (t.kind)
            {
            case Tok::Ident:
                if (!field_ref(t))
                    return nullptr;
                expect_operand = false;
                continue;
            case Tok::Long:
            case Tok::Double:
            case Tok::Str: {
                Node n;
                if (t.kind == Tok::Long)
                {
                    n.op = Op::ConstLong;
                    n.l = t.l;
                }
                else if (t.kind == Tok::Double)
                {
                    n.op = Op::ConstDouble;
                    n.d = t.d;
                }
                else
                {
                    n.op = Op::ConstStr;
                    n.s_off = add_string(t.s);
                    n.s_len = static_cast<uint32_t>(t.s.size());
                }
                tree_->nodes.push_back(n);
                out_.push_back(static_cast<int32_t>(tree_->nodes.size() - 1));
                out_pos_.push_back(t.pos);
                expect_operand = false;
                continue;
            }
            case Tok::Oper:
                if (t.op == Op::Sub || t.op == Op::Not || t.op == Op::BitNot)
                {
                    // Pushed without reducing anything, since its operand is still to come;
                    // several in a row then apply from the innermost outwards.
                    ops.push_back({false, t.op == Op::Sub ? Op::Neg : t.op, t.pos});
                    continue;
                }
                syntax(t.pos, std::string("operand expected before '") + op_text(t.op) + "'");
                return nullptr;
            case Tok::LParen: ops.push_back({true, Op::Or, t.pos}); continue;
            case Tok::End:
                syntax(t.pos, out_.empty() && ops.empty() ? "empty expression" : "unexpected end of expression");
                return nullptr;
            default: syntax(t.pos, "operand expected"); return nullptr;
            }
        }
        // an operator, ')' or the end is expected
        if (t.kind == Tok::Oper && is_binary(t.op))
        {
            int p = precedence(t.op);
            // Equal precedence reduces too, which makes binary operators group to the left: "10 -
            // 4 - 3" is (10 - 4) - 3. An open parenthesis stops the loop, so operators outside the
            // group wait.
            while (!ops.empty() && !ops.back().paren && precedence(ops.back().op) >= p)
            {
                StackEntry e = ops.back();
                ops.pop_back();
                if (!reduce(e))
                    return nullptr;
            }
            ops.push_back({false, t.op, t.pos});
            expect_operand = true;
            continue;
        }
        if (t.kind == Tok::RParen || t.kind == Tok::End)
        {
            while (!ops.empty() && !ops.back().paren)
            {
                StackEntry e = ops.back();
                ops.pop_back();
                if (!reduce(e))
                    return nullptr;
            }
            if (t.kind == Tok::RParen)
            {
                if (ops.empty())
                {
                    syntax(t.pos, "')' without '('");
                    return nullptr;
                }
                // Removes the '('. expect_operand stays false because the finished group now
                // serves as an operand.
                ops.pop_back();
                continue;
            }
            // The loop above removed the operators, so whatever is left on top is an open
            // parenthesis.
            if (!ops.empty())
            {
                syntax(ops.back().pos, "'(' is never closed");
                return nullptr;
            }
            break;
        }
        syntax(t.pos, "operator expected");
        return nullptr;
    }
    if (out_.size() != 1)
    {
        syntax(0, "malformed expression");
        return nullptr;
    }
    tree_->root = out_.back();
    // Must wait until the last node exists: it sizes its table by the node count and needs the
    // parents in place.
    assign_scopes();
    // From here on the caller owns the tree.
    return tree_.release();
}

}  // namespace

Tree *compile(const char *text, const FieldResolver &resolve)
{
    if (!text)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "Bboolco: expression is null");
        return nullptr;
    }
    // Running out of memory becomes a BMALLOC error here, because the exception must not reach C
    // callers through Bboolco. Unwinding destroys the compiler and its partial tree.
    try
    {
        Compiler c(text, resolve);
        return c.run();
    }
    catch (const std::bad_alloc &)
    {
        UBF_ERR(BMALLOC, LEV_BAD, "Bboolco: out of memory compiling an expression of %zu bytes", strlen(text));
        return nullptr;
    }
}

// Recognises a tree by its magic number. The number is read through the handle, so the pointer
// must still refer to readable memory.
Tree *tree_of(char *handle, const char *func)
{
    auto *t = reinterpret_cast<Tree *>(handle);
    if (!t || t->magic != TREE_MAGIC)
    {
        UBF_ERR(BEINVAL, LEV_BAD, "%s: %s is not a compiled expression", func, t ? "the tree" : "null");
        return nullptr;
    }
    return t;
}

}  // namespace orv::ubf::expr

// Returns null with Berror set on failure. Field names are resolved to identifiers now, through
// Bfldid, and the tree must later be given to Btreefree.
extern "C" char *Bboolco(char *expr)
{
    orv::ubf::clear_error();
    auto *t =
        orv::ubf::expr::compile(expr, [](const std::string &name) { return Bfldid(const_cast<char *>(name.c_str())); });
    return reinterpret_cast<char *>(t);
}

// Null is ignored without an error. For a handle that fails the check, tree_of reports BEINVAL and
// returns null, which delete accepts.
extern "C" void Btreefree(char *tree)
{
    if (!tree)
        return;
    delete orv::ubf::expr::tree_of(tree, "Btreefree");
}
