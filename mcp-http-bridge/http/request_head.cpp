// What the server reads from a request's head.
#include "mcp-http-bridge/http/request_head.hpp"

#include <boost/beast/http/field.hpp>
#include <algorithm>
#include <iterator>
#include <vector>

#include "mcp-http-bridge/base/text.hpp"
#include "mcp-http-bridge/http/query.hpp"

namespace mcpbridge::http {

namespace bhttp = boost::beast::http;

namespace {

// The request target split into path and raw query, with the host of an absolute target.
struct Target {
  // Still percent-encoded, like rawQuery.
  std::string_view rawPath;
  std::string_view rawQuery;
  // Set only when the target has the absolute form.
  std::optional<std::string_view> authority;
};

std::optional<Target> splitTarget(std::string_view target) {
  Target t;
  if (target == "*") {
    t.rawPath = target;
    return t;
  }
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority [path] ["?" query].
    const auto sep = target.find("://");
    // Without a scheme and "://", as in "host:443", the target is refused.
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (char c : target.substr(0, sep)) {
      const bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '-' || c == '.';
      if (!schemeChar) return std::nullopt;
    }
    std::string_view rest = target.substr(sep + 3);
    const auto end = rest.find_first_of("/?");
    t.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    target = rest;
  }
  const auto q = target.find('?');
  t.rawPath = target.substr(0, q);
  if (q != std::string_view::npos) t.rawQuery = target.substr(q + 1);
  if (t.rawPath.empty()) t.rawPath = "/";
  return t;
}

bool isTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Gives nullopt for a target that cannot be split, a malformed escape in the path, or a wrong
// number of Host fields.
std::optional<RequestInfo> describeRequest(const Request& request, std::string peer, std::string local) {
  RequestInfo info;
  info.peer = std::move(peer);
  info.local = std::move(local);
  info.keepAlive = request.keep_alive();
  const auto target = splitTarget(view(request.target()));
  // The query was split off before this decoding, so a "%3F" in the path becomes a plain "?" there
  // and does not start a query.
  if (!target || !unescapePath(target->rawPath, info.path)) return std::nullopt;
  info.rawQuery = target->rawQuery;
  const auto hosts = request.equal_range(bhttp::field::host);
  const auto hostCount = std::distance(hosts.first, hosts.second);
  // HTTP/1.1 needs exactly one Host field; HTTP/1.0 may leave it out. This holds even when an
  // absolute target supplies the host, which then takes precedence below.
  if (hostCount > 1 || (hostCount == 0 && request.version() >= 11)) return std::nullopt;
  if (target->authority) {
    info.host = *target->authority;
  } else if (hostCount == 1) {
    info.host = view(hosts.first->value());
  }
  return info;
}

// Returns 0 when the request may go on, otherwise the status to refuse it with. "chunked" gives 0,
// "gzip, chunked" 501, and both "gzip" and "chunked, gzip" 400.
int transferCodingStatus(const Request& head) {
  const auto fields = head.equal_range(bhttp::field::transfer_encoding);
  if (fields.first == fields.second) return 0;
  if (head.version() < 11) return 400;
  // Several field lines are joined into one list, so the rule on chunked coming last applies
  // across all of them.
  std::vector<std::string_view> codings;
  for (auto it = fields.first; it != fields.second; ++it) {
    std::string_view list = view(it->value());
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view element = trimSpace(list.substr(0, comma), kSpaceAndTab);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (!element.empty()) codings.push_back(element);  // empty list elements mean nothing
    }
  }
  for (std::size_t i = 0; i < codings.size(); ++i) {
    // A coding is a token, optionally with parameters; chunked takes none.
    const std::string_view name = trimSpace(codings[i].substr(0, codings[i].find(';')), kSpaceAndTab);
    // The check for an empty name is needed because all_of is true for an empty range.
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return 400;
    const bool chunked = equalsIgnoringCase(name, "chunked");
    if (i + 1 == codings.size()) {
      // A length difference reveals parameters: in "chunked;a=1" the name has 7 characters and the
      // coding 11.
      if (!chunked || name.size() != codings[i].size()) return 400;
      // The framing is valid here, but any coding before chunked is one the server does not
      // implement.
      return codings.size() > 1 ? 501 : 0;
    }
    if (chunked) return 400;  // chunked comes last, and once
  }
  return 400;  // a field with no coding in it
}

}  // namespace mcpbridge::http
