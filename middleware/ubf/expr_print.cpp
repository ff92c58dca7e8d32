// expr_print.cpp - Bboolpr: writes a compiled expression back as text, every
// operation in parentheses, so that the text compiles to the same tree.
#include "expr_tree.hpp"
#include "print_fmt.hpp"

#include "ubf_priv.hpp"

#include <orvstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orv::ubf::expr {

namespace {

// Printable ASCII passes through, a quote or backslash gets a backslash before it, and any other
// byte becomes \x with two hex digits. The three bytes a, quote, tab thus come out as 'a\'\x09'.
void put_string_const(std::string &out, std::string_view s)
{
    out.push_back('\'');
    for (unsigned char c : s)
    {
        if (c == '\'' || c == '\\')
        {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        }
        else if (c >= 0x20 && c < 0x7f)
        {
            out.push_back(static_cast<char>(c));
        }
        else
        {
            char h[2];
            hex_byte(c, h);
            out += "\\x";
            out.append(h, 2);
        }
    }
    out.push_back('\'');
}

void put_leaf(std::string &out, const Tree &t, const Node &n)
{
    char buf[64];
    switch (n.op)
    {
    case Op::Field:
        out += t.str(n);
        // OCC_ANY is tested first because it is -1 and would otherwise be printed as a number.
        // Occurrence 0 is written as the bare name, so F and F[0] give the same text.
        if (n.occ == OCC_ANY)
            out += "[?]";
        else if (n.occ != 0)
            out += "[" + std::to_string(n.occ) + "]";
        break;
    case Op::ConstLong: out += std::to_string(n.l); break;
    case Op::ConstDouble: {
        size_t len = fmt::format_double(n.d, buf, sizeof buf);
        std::string_view v(buf, len);
        out += v;
        // keep it a floating constant when it reads back
        if (v.find_first_of(".e") == std::string_view::npos)
            out += ".0";
        break;
    }
    case Op::ConstStr: put_string_const(out, t.str(n)); break;
    default: break;
    }
}

}  // namespace

// The text of a tree, fully parenthesised; walks with its own stack.
std::string to_text(const Tree &t)
{
    std::string out;
    struct Step
    {
        int32_t node;
        int stage;
    };
    // Stage 0 means nothing is written yet, 1 that the first operand is done, 2 that the second is
    // done too. For a + 1 the steps write "(", "a", " + ", "1" and ")". A leaf goes straight to
    // put_leaf and gets no parentheses, even as the root.
    std::vector<Step> stack{{t.root, 0}};
    while (!stack.empty())
    {
        Step &s = stack.back();
        const Node &n = t.nodes[s.node];
        if (!is_unary(n.op) && !is_binary(n.op))
        {
            put_leaf(out, t, n);
            stack.pop_back();
            continue;
        }
        if (s.stage == 0)
        {
            out.push_back('(');
            if (is_unary(n.op))
                out += op_text(n.op);
            // The stage must be set before the push: push_back may move the stack's memory, and s
            // would then refer to freed storage. n stays valid because it refers to the tree.
            s.stage = 1;
            stack.push_back({n.a, 0});
        }
        else if (s.stage == 1 && is_binary(n.op))
        {
            out.push_back(' ');
            out += op_text(n.op);
            out.push_back(' ');
            s.stage = 2;
            stack.push_back({n.b, 0});
        }
        else
        {
            out.push_back(')');
            stack.pop_back();
        }
    }
    return out;
}

}  // namespace orv::ubf::expr

extern "C" void Bboolpr(char *tree, FILE *outf)
{
    using namespace orv::ubf::expr;
    // tree_of has already set Berror when it returns null.
    Tree *t = tree_of(tree, "Bboolpr");
    if (!t)
        return;
    if (!outf)
    {
        UBF_ERR(BEINVAL, orv::ubf::LEV_BAD, "Bboolpr: output stream is null");
        return;
    }
    std::string text = to_text(*t);
    text.push_back('\n');
    // The text is complete in memory before the first byte goes out, so a failure while building
    // it writes nothing.
    if (fwrite(text.data(), 1, text.size(), outf) != text.size())
    {
        UBF_ERR(BEUNIX, orv::ubf::LEV_BAD, "Bboolpr: write failed: %s", strerror(errno));
    }
}
