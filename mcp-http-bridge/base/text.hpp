// Small text helpers shared across the service.
#pragma once

#include <string>
#include <string_view>

namespace mcpbridge {

// The white space that surrounds list items and log lines: space, tab, LF, CR, VT, FF.
inline constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
// HTTP's optional white space around header list elements.
inline constexpr std::string_view kSpaceAndTab = " \t";

// The text without the given characters at either end.
std::string_view trimSpace(std::string_view s, std::string_view chars = kWhiteSpace) noexcept;

// ASCII case: only A-Z and a-z change; every other byte, those of UTF-8 included, stays as it is.
constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);

// Whether the texts are equal when ASCII capitals count as small (HTTP tokens and field values).
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// System error messages read as the tail of our own ("write stdin: broken pipe"). Two rules, one
// per source of texts:
// - lowerFirst: the first letter made small when it is an ASCII capital ("Broken pipe"). For the
//   pipe and process errors, whose texts never start with an acronym.
// - lowerSentenceStart: the same, except when the second letter is a capital too (or there is
//   none), so that an acronym keeps its case ("Address already in use" becomes "address already in use", "IPv6
//   ..." stays). For the network errors of the HTTP server, which do name protocols.
std::string lowerFirst(std::string s);
std::string lowerSentenceStart(std::string s);

}  // namespace mcpbridge
