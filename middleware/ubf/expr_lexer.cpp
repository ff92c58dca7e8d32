// expr_lexer.cpp - tokens of the expression language: field names, numbers,
// quoted strings with backslash escapes, operators and brackets.
#include "expr_lexer.hpp"
#include "print_fmt.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace orv::ubf::expr {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale and take negative char values
// without trouble, which the isalpha family does not.
bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool Lexer::fail(size_t pos, std::string msg)
{
    error_ = std::move(msg);
    error_pos_ = pos;
    return false;
}

// Scans an unsigned number at pos_ and moves pos_ only on success. Digits alone give a Long; a
// point or an exponent gives a Double, so 12 is a Long and both 5. and 1e3 are Doubles. The scans
// need no length check because the terminating zero is not a digit.
bool Lexer::lex_number(Token &t)
{
    const char *s = text_ + pos_;
    size_t n = 0;
    bool is_float = false;
    while (is_digit(s[n]))
        n++;
    if (s[n] == '.')
    {
        is_float = true;
        n++;
        while (is_digit(s[n]))
            n++;
    }
    if (s[n] == 'e' || s[n] == 'E')
    {
        size_t e = n + 1;
        if (s[e] == '+' || s[e] == '-')
            e++;
        if (!is_digit(s[e]))
            return fail(pos_ + n, "malformed exponent in number");
        while (is_digit(s[e]))
            e++;
        n = e;
        is_float = true;
    }
    // A number may not run into a name or a second point: 12ab is rejected at the a and 1.2.3 at
    // its second point, rather than being split into two tokens.
    if (is_ident_char(s[n]) || s[n] == '.')
        return fail(pos_ + n, "malformed number");

    t.pos = pos_;
    if (!is_float)
    {
        auto r = std::from_chars(s, s + n, t.l);
        if (r.ec == std::errc() && r.ptr == s + n)
        {
            t.kind = Tok::Long;
            pos_ += n;
            return true;
        }
        // too large for a long: it is still a number
    }
    // Integers that overflow also land here, so 9223372036854775808 becomes a Double. A value
    // beyond double, such as 1e999, is an error.
    auto r = std::from_chars(s, s + n, t.d);
    if (r.ec != std::errc() || r.ptr != s + n)
        return fail(pos_, "number out of range");
    t.kind = Tok::Double;
    pos_ += n;
    return true;
}

// Reads a constant that starts at the quote under pos_ and stores its decoded bytes in t.s. An
// unterminated string is reported at its opening quote, a bad \x at the backslash.
bool Lexer::lex_string(Token &t)
{
    size_t start = pos_;
    size_t i = pos_ + 1;
    t.s.clear();
    for (;;)
    {
        char c = text_[i];
        if (c == '\0')
            return fail(start, "unterminated string constant");
        if (c == '\'')
        {
            i++;
            break;
        }
        if (c != '\\')
        {
            t.s.push_back(c);
            i++;
            continue;
        }
        char e = text_[i + 1];
        switch (e)
        {
        // Two backslashes become one, so a regular expression that should match a single literal
        // backslash has to be written with four.
        case '\\':
            t.s.push_back('\\');
            i += 2;
            break;
        case '\'':
            t.s.push_back('\'');
            i += 2;
            break;
        case 'n':
            t.s.push_back('\n');
            i += 2;
            break;
        case 't':
            t.s.push_back('\t');
            i += 2;
            break;
        case 'r':
            t.s.push_back('\r');
            i += 2;
            break;
        case 'x': {
            int h = hex_value(text_[i + 2]);
            // The second digit is read only if the first is valid, so the scan does not run past
            // the end of the text. As an example, \x41 gives 4 * 16 + 1 = 65, the letter A.
            int l = h < 0 ? -1 : hex_value(text_[i + 3]);
            if (l < 0)
                return fail(i, "\\x needs two hex digits");
            t.s.push_back(static_cast<char>(h * 16 + l));
            i += 4;
            break;
        }
        // Without this case the default branch would step over the terminator and go on reading
        // beyond the text.
        case '\0': return fail(start, "unterminated string constant");
        default:
            // other escapes stay as written, so regular expressions such as
            // 'a\.b' keep their meaning
            t.s.push_back('\\');
            t.s.push_back(e);
            i += 2;
            break;
        }
    }
    t.kind = Tok::Str;
    t.pos = start;
    pos_ = i;
    return true;
}

// Skips blanks and delivers one token, or returns false with the error and its position stored. At
// the end of the text it returns End without moving, so further calls give End again.
bool Lexer::next(Token &t)
{
    while (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')
        pos_++;
    t.pos = pos_;
    char c = text_[pos_];
    // The second character is looked at only if the first is not the terminator. It lets the
    // longer operator win, so <= is one token and not < followed by =.
    char c2 = c ? text_[pos_ + 1] : '\0';
    auto oper = [&](Op op, size_t len) {
        t.kind = Tok::Oper;
        t.op = op;
        pos_ += len;
        return true;
    };
    auto simple = [&](Tok k) {
        t.kind = k;
        pos_++;
        return true;
    };
    switch (c)
    {
    case '\0': t.kind = Tok::End; return true;
    case '(': return simple(Tok::LParen);
    case ')': return simple(Tok::RParen);
    case '[': return simple(Tok::LBracket);
    case ']': return simple(Tok::RBracket);
    case '?': return simple(Tok::Question);
    case '\'': return lex_string(t);
    case '+': return oper(Op::Add, 1);
    // A minus is the same token before an operand and between two, and it is not part of a number:
    // -5 comes out as Sub and then 5.
    case '-': return oper(Op::Sub, 1);
    case '*': return oper(Op::Mul, 1);
    case '/': return oper(Op::Div, 1);
    case '~': return oper(Op::BitNot, 1);
    case '^': return oper(Op::BitXor, 1);
    case '%': return c2 == '%' ? oper(Op::Match, 2) : oper(Op::Mod, 1);
    case '|': return c2 == '|' ? oper(Op::Or, 2) : oper(Op::BitOr, 1);
    case '&': return c2 == '&' ? oper(Op::And, 2) : oper(Op::BitAnd, 1);
    case '<': return c2 == '=' ? oper(Op::Le, 2) : oper(Op::Lt, 1);
    case '>': return c2 == '=' ? oper(Op::Ge, 2) : oper(Op::Gt, 1);
    case '!':
        if (c2 == '=')
            return oper(Op::Ne, 2);
        if (c2 == '%')
            return oper(Op::NoMatch, 2);
        return oper(Op::Not, 1);
    case '=':
        if (c2 == '=')
            return oper(Op::Eq, 2);
        return fail(pos_, "'=' is not an operator (use '==')");
    default: break;
    }
    // A point starts a number only if a digit follows, as in .5; a lone point ends up as an
    // unexpected character.
    if (is_digit(c) || (c == '.' && is_digit(c2)))
        return lex_number(t);
    if (is_ident_start(c))
    {
        size_t n = 1;
        while (is_ident_char(text_[pos_ + n]))
            n++;
        t.kind = Tok::Ident;
        t.s.assign(text_ + pos_, n);
        pos_ += n;
        return true;
    }
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
        return fail(pos_, std::string("unexpected character '") + c + "'");
    char buf[48];
    // Control and non-ASCII bytes are shown in hex, since they may not print. The unsigned cast
    // stops a negative char from being sign-extended, so the byte shows as 0xc3 and not
    // 0xffffffc3.
    snprintf(buf, sizeof buf, "unexpected byte 0x%02x", static_cast<unsigned char>(c));
    return fail(pos_, buf);
}

}  // namespace orv::ubf::expr
