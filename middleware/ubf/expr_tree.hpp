// expr_tree.hpp - the compiled form of a boolean expression: a flat array of
// nodes with child indices. Flat so that building, walking and freeing never
// recurse, whatever the depth of the expression.
#pragma once

#include <ubf.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <regex.h>

namespace orv::ubf::expr {

enum class Op : uint8_t
{
    // leaves
    Field,  // field value (or presence in a truth context)
    ConstLong,
    ConstDouble,
    ConstStr,
    // unary
    Neg,
    Not,
    BitNot,
    // binary, tightest first
    Mul,
    Div,
    Mod,
    Add,
    Sub,
    Lt,
    Le,
    Gt,
    Ge,
    Eq,
    Ne,
    Match,
    NoMatch,
    BitAnd,
    BitXor,
    BitOr,
    And,
    Or,
};

// occurrence of a field reference meaning "any occurrence"
constexpr BFLDOCC OCC_ANY = -1;

struct Node
{
    Op op;
    int32_t a = -1;          // first child (operand of unary ops)
    int32_t b = -1;          // second child
    BFLDID fld = BBADFLDID;  // Field
    BFLDOCC occ = 0;         // Field: occurrence or OCC_ANY
    int32_t slot = -1;       // Field with OCC_ANY: index of its occurrence binding
    int32_t scope = -1;      // comparisons and matches: index into Tree::scopes
    int64_t l = 0;           // ConstLong
    double d = 0;            // ConstDouble
    uint32_t s_off = 0;      // ConstStr / Field name: bytes in Tree::strings
    uint32_t s_len = 0;
    int32_t rx = -1;  // Match/NoMatch: index into Tree::regexes
};

// A compiled POSIX regular expression that frees itself.
struct Regex
{
    regex_t re;
    explicit Regex(const regex_t &r) : re(r) {}
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;
    ~Regex() { regfree(&re); }
};

constexpr uint32_t TREE_MAGIC = 0x4f564558;  // "OVEX"

struct Tree
{
    uint32_t magic = TREE_MAGIC;
    std::vector<Node> nodes;
    int32_t root = -1;
    std::string strings;  // string constants and field names, back to back
    std::vector<std::unique_ptr<Regex>> regexes;
    // per comparison with F[?] operands: the binding slots that it iterates
    std::vector<std::vector<int32_t>> scopes;
    std::vector<int32_t> slot_node;  // binding slot -> its Field node

    ~Tree() { magic = 0; }
    std::string_view str(const Node &n) const { return std::string_view(strings).substr(n.s_off, n.s_len); }
};

// Name lookup used while compiling: BBADFLDID (and Berror set) when unknown.
using FieldResolver = std::function<BFLDID(const std::string &name)>;

// Compile an expression. Null with Berror set (BSYNTAX, BBADNAME, BEINVAL,
// BEBADOP, BMALLOC) and a log line saying where and why.
Tree *compile(const char *text, const FieldResolver &resolve);

// The text of a tree, every operation in parentheses.
std::string to_text(const Tree &t);

// The tree behind a handle from Bboolco, or null (Berror BEINVAL) when the
// handle is not one.
Tree *tree_of(char *handle, const char *func);

// Is the operator a binary one / one whose value is a truth value?
inline bool is_binary(Op op) { return op >= Op::Mul; }
inline bool is_unary(Op op) { return op >= Op::Neg && op <= Op::BitNot; }
const char *op_text(Op op);

}  // namespace orv::ubf::expr
