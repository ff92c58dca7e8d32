// text_table.hpp - plain text for orvadmin's listings: columns, and words
// joined into one cell.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orv::admin {

class TextTable
{
public:
    explicit TextTable(std::vector<std::string> header) : rows_{std::move(header)} {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    // columns separated by two spaces, the last one not padded
    void print(std::ostream &os) const;

private:
    std::vector<std::vector<std::string>> rows_;
};

// "a, b, c" with sep ", "
std::string join_words(const std::vector<std::string> &v, const char *sep);

}  // namespace orv::admin
