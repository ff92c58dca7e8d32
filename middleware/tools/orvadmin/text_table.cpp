// text_table.cpp - plain text columns and joined words (see text_table.hpp).
#include "text_table.hpp"

#include <algorithm>

namespace orv::admin {

// Rows are kept until print, which measures the cells in a first pass and pads them in a second,
// because a later row may widen an earlier column.
void TextTable::print(std::ostream &os) const
{
    std::vector<size_t> width;
    for (auto &r : rows_)
        for (size_t i = 0; i < r.size(); i++)
        {
            if (width.size() <= i)
                width.push_back(0);
            width[i] = std::max(width[i], r[i].size());
        }
    for (auto &r : rows_)
    {
        std::string line;
        for (size_t i = 0; i < r.size(); i++)
        {
            line += r[i];
            // The last cell gets no padding, so lines end without blanks. In a column 8 wide, a
            // cell of 5 is followed by 8 - 5 + 2 = 5 blanks.
            if (i + 1 < r.size())
                line.append(width[i] - r[i].size() + 2, ' ');
        }
        os << line << '\n';
    }
}

std::string join_words(const std::vector<std::string> &v, const char *sep)
{
    std::string s;
    for (auto &x : v)
        s += (s.empty() ? "" : sep) + x;
    return s;
}

}  // namespace orv::admin
