// URL text handling for the router: query decoding, percent-decoding of the request path and
// path cleaning for redirect targets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcpbridge::http {

// Decoded query parameters in order of appearance; a name may occur several times.
struct Query {
  std::vector<std::pair<std::string, std::string>> params;

  // The first value given for the name (matched exactly), or nullptr.
  const std::string* first(std::string_view name) const;
};

// Decodes the text after the first "?": pieces split at "&"; empty pieces and pieces holding
// ";" are skipped; name and value split at the first "="; "+" is a space and "%XX" a byte;
// a piece with a malformed escape is skipped.
Query decodeQuery(std::string_view rawQuery);

// Percent-decodes a request path ("+" stays "+"). False when an escape is malformed.
bool unescapePath(std::string_view in, std::string& out);

// The shortest equivalent of a slash-separated path: repeated slashes cut to one, "." segments
// dropped, ".." segments remove the segment before them (never climbing above the root), no
// trailing slash except for the root. A relative path stays relative; an empty one is ".".
std::string cleanPath(std::string_view path);

}  // namespace mcpbridge::http
