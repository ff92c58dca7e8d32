// expr_eval.cpp - benchmark of boolean expressions: one five-term expression
// compiled once and evaluated over a 20-field buffer, in evaluations per
// second, against the same test written by hand with Bfind (the floor).
//   build/dev/bench/expr_eval [seconds]
#include <ubf.h>
#include <orv/ubf/ubf_int.hpp>

#include <regex.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds one record in memory, compiles EXPR to a tree, and times Bboolev, Bfloatev and a chain of
// Bfind calls over that same record. The tree and the chain must both yield true first, since a
// failing term would cut the && short and leave less work to time. Field ids, tree and regex are
// ready before the clock starts. EXPR, fill and the chain have to be changed together.
const char *const EXPR = "T_SHORT_FLD == 123 && T_LONG_2_FLD > 1000 && T_STRING_3_FLD %% 'Hello.*' && "
                         "T_DOUBLE_FLD < 4.0 && T_CHAR_2_FLD == 'A'";

BFLDID id(const char *name) { return Bfldid(const_cast<char *>(name)); }

// the 20 fields of bench/bufconv.py's flat record
void fill(UBFH *b)
{
    for (const char *sfx : {"", "_2", "_3"})
    {
        auto name = [&](const char *t) { return id(("T_" + std::string(t) + sfx + "_FLD").c_str()); };
        short s = 123;
        long l = 1234567890;
        char c = 'A';
        float f = 1.5f;
        double d = 3.14159265358979;
        std::string str = std::string("Hello world ") + sfx;
        Badd(b, name("SHORT"), reinterpret_cast<char *>(&s), 0);
        Badd(b, name("LONG"), reinterpret_cast<char *>(&l), 0);
        Badd(b, name("CHAR"), &c, 0);
        Badd(b, name("FLOAT"), reinterpret_cast<char *>(&f), 0);
        Badd(b, name("DOUBLE"), reinterpret_cast<char *>(&d), 0);
        Badd(b, name("STRING"), str.data(), 0);
        // Seven types under three suffixes would be 21 fields; skipping the last CARRAY leaves 20.
        // The value starts with a zero byte, so its length is passed: 2 + 6 + 1 = 9.
        if (strcmp(sfx, "_3") != 0)
            Badd(b, name("CARRAY"),
                 const_cast<char *>("\x00\x01"
                                    "binary\xff"),
                 9);
    }
}

// Reads the clock once per 1000 calls to keep its cost out of the rate. The test follows the
// batch, so even 0 seconds runs one, and the division uses the time really elapsed.
template <typename F>
double per_second(F fn, double seconds)
{
    using clock = std::chrono::steady_clock;
    long n = 0;
    auto t0 = clock::now();
    double el = 0;
    do
    {
        for (int i = 0; i < 1000; i++)
            fn();
        n += 1000;
        el = std::chrono::duration<double>(clock::now() - t0).count();
    } while (el < seconds);
    return n / el;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    std::vector<long> mem(1024);
    UBFH *b = reinterpret_cast<UBFH *>(mem.data());
    orv::ubf::init_new(b, static_cast<BFLDLEN>(mem.size() * sizeof(long)));
    fill(b);
    char *tree = Bboolco(const_cast<char *>(EXPR));
    if (!tree)
    {
        fprintf(stderr, "compile failed: %s\n", Bstrerror(Berror));
        return 1;
    }
    if (Bboolev(b, tree) != 1)
    {
        fprintf(stderr, "expression should hold: %s\n", Bstrerror(Berror));
        return 1;
    }

    BFLDID f_short = id("T_SHORT_FLD"), f_long = id("T_LONG_2_FLD"), f_str = id("T_STRING_3_FLD"),
           f_dbl = id("T_DOUBLE_FLD"), f_chr = id("T_CHAR_2_FLD");
    regex_t re;
    regcomp(&re, "^(Hello.*)$", REG_EXTENDED | REG_NOSUB);
    // Same order as EXPR, leaving at the first term that fails; an absent field gives null and
    // counts as false. Copying 8 bytes into l relies on an 8-byte long.
    auto by_hand = [&]() {
        BFLDLEN len;
        char *p;
        short s;
        long l;
        double d;
        if (!(p = Bfind(b, f_short, 0, &len)) || (memcpy(&s, p, 2), s != 123))
            return false;
        if (!(p = Bfind(b, f_long, 0, &len)) || (memcpy(&l, p, 8), l <= 1000))
            return false;
        if (!(p = Bfind(b, f_str, 0, &len)) || regexec(&re, p, 0, nullptr, 0) != 0)
            return false;
        if (!(p = Bfind(b, f_dbl, 0, &len)) || (memcpy(&d, p, 8), d >= 4.0))
            return false;
        return (p = Bfind(b, f_chr, 0, &len)) && *p == 'A';
    };
    if (!by_hand())
    {
        fprintf(stderr, "hand-written test should hold\n");
        return 1;
    }
    // Being volatile, it makes the compiler keep each result and so the calls themselves.
    volatile int sink = 0;
    double ev = per_second([&] { sink = sink + Bboolev(b, tree); }, seconds);
    double fl = per_second([&] { sink = sink + static_cast<int>(Bfloatev(b, tree)); }, seconds);
    double hand = per_second([&] { sink = sink + by_hand(); }, seconds);
    printf("expression: %s\n", EXPR);
    printf("%-40s %14s %12s\n", "case (compiled once, 20-field buffer)", "evals/s", "time/by hand");
    // Time is the inverse of rate: 10 million/s by hand against 5 million/s here prints 2.00,
    // twice the time.
    printf("%-40s %14.0f %12.2f\n", "Bboolev", ev, hand / ev);
    printf("%-40s %14.0f %12.2f\n", "Bfloatev", fl, hand / fl);
    printf("%-40s %14.0f %12.2f\n", "by hand with Bfind and regexec", hand, 1.0);
    Btreefree(tree);
    regfree(&re);
    return 0;
}
