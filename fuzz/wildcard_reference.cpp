#include "wildcard_reference.h"

#include <vector>

namespace
{

unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace

bool reference_match(const std::string& pattern, const std::string& name)
{
    const std::size_t rows = pattern.size() + 1;
    const std::size_t columns = name.size() + 1;
    // matches[i * columns + j]: the first i pattern characters match the
    // first j name characters.
    std::vector<bool> matches(rows * columns, false);
    matches[0] = true;
    for (std::size_t i = 1; i < rows; ++i) {
        const unsigned char p = static_cast<unsigned char>(pattern[i - 1]);
        for (std::size_t j = 0; j < columns; ++j) {
            bool match = false;
            if (p == '*') {
                // Either the star takes nothing, or it takes the name's j-th
                // character as well as whatever it took before.
                match = matches[(i - 1) * columns + j] || (j > 0 && matches[i * columns + j - 1]);
            } else if (j > 0) {
                const unsigned char c = static_cast<unsigned char>(name[j - 1]);
                match = matches[(i - 1) * columns + j - 1] && (p == '?' || fold(p) == fold(c));
            }
            matches[i * columns + j] = match;
        }
    }
    return matches[rows * columns - 1];
}
