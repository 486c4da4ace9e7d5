// Query decoding, path unescaping and path cleaning.
#include "mcp-http-bridge/http/query.hpp"

namespace mcpbridge::http {

namespace {

// Turns raw URL text into decoded parameters and paths, and normalises paths. Query and path
// decoding share unescape, which appends to the caller's string and reports a malformed escape:
// decodeQuery then drops just that piece, while unescapePath fails as a whole. cleanPath does no
// decoding and works on the text as given.
int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the decoded text to out; false on a "%" not followed by two hexadecimal digits.
bool unescape(std::string_view in, bool plusIsSpace, std::string& out) {
  out.reserve(out.size() + in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails here, while "%41" goes on to 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

const std::string* Query::first(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or value.
// "a=1&b&c=2=3" yields a with "1", b with an empty value and c with "2=3".
Query decodeQuery(std::string_view rawQuery) {
  Query q;
  while (!rawQuery.empty()) {
    std::string_view piece = rawQuery;
    if (auto amp = rawQuery.find('&'); amp != std::string_view::npos) {
      piece = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    } else {
      rawQuery = {};
    }
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view name = piece;
    std::string_view value;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    std::string decodedName;
    std::string decodedValue;
    if (!unescape(name, true, decodedName) || !unescape(value, true, decodedValue)) continue;
    q.params.emplace_back(std::move(decodedName), std::move(decodedValue));
  }
  return q;
}

// On failure, out keeps what was decoded before the bad escape.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  return unescape(in, false, out);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t leadingUps = 0;  // ".." segments kept at the start of a relative path
  std::size_t pos = 0;
  // A trailing slash leads to one last round with an empty segment, which is skipped; after the
  // last segment pos is size + 1 and the loop ends.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real segment can be removed, not a kept "..". "../a/../../b" becomes "../../b",
      // while in a rooted path the surplus ".." is dropped.
      if (segments.size() > leadingUps) {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);
        ++leadingUps;
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  // Reached by a relative path that cancels out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

}  // namespace mcpbridge::http
