// expr_lexer.hpp - splits the text of a boolean expression into tokens.
#pragma once

#include "expr_tree.hpp"

#include <cstddef>
#include <string>

namespace orv::ubf::expr {

enum class Tok
{
    End,
    Ident,   // field name
    Long,    // integer constant
    Double,  // floating constant
    Str,     // quoted string constant, escapes resolved
    Oper,    // operator in `op` ('-' comes as Sub, '!' as Not, '~' as BitNot)
    LParen,
    RParen,
    LBracket,
    RBracket,
    Question,
};

struct Token
{
    Tok kind = Tok::End;
    size_t pos = 0;  // offset of the token's first byte in the text
    Op op = Op::Or;
    int64_t l = 0;
    double d = 0;
    std::string s;  // Ident name or Str bytes
};

class Lexer
{
public:
    explicit Lexer(const char *text) : text_(text) {}

    // Next token; false on a lexical error (error() says what, error_pos() where).
    bool next(Token &t);
    const std::string &error() const { return error_; }
    size_t error_pos() const { return error_pos_; }

private:
    bool fail(size_t pos, std::string msg);
    bool lex_number(Token &t);
    bool lex_string(Token &t);

    const char *text_;
    size_t pos_ = 0;
    std::string error_;
    size_t error_pos_ = 0;
};

}  // namespace orv::ubf::expr
