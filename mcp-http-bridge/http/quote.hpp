// The quoted-string form of a text in the access log: one line whatever the text holds.
#pragma once

#include <string>
#include <string_view>

namespace mcpbridge::http {

// Appends the text between double quotes. '"' and '\' get a backslash; BEL, BS, FF, LF, CR, TAB
// and VT become \a \b \f \n \r \t \v; other characters below U+0020 and U+007F become \x and two
// lower-case hex digits, as does each byte that is not part of valid UTF-8; other characters
// that are not printable become \uXXXX (or \UXXXXXXXX above U+FFFF); printable characters,
// non-ASCII letters included, are copied unchanged.
void appendLogQuoted(std::string& out, std::string_view text);

// The number of characters (UTF-8 code points; a stray byte counts as one) in the text.
std::size_t characterCount(std::string_view text) noexcept;

namespace detail {
// Letters, marks, numbers, punctuation and symbols above U+007F.
bool isPrintableAbove7F(char32_t c) noexcept;
}  // namespace detail

}  // namespace mcpbridge::http
