// The MCP endpoint's checks of a request's head.
#include "mcp-http-bridge/http/mcp_checks.hpp"

#include <algorithm>

#include "mcp-http-bridge/base/text.hpp"

namespace mcpbridge::http {

namespace {

// A dotted quad of four decimal numbers up to 255, without leading zeros, whose first is 127.
bool isLoopbackV4(std::string_view text) {
  int parts = 0;
  int first = -1;
  while (parts < 4) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // The limit of three digits also keeps the value at 999 or less, so the int below cannot
    // overflow. A part such as "01" is refused, because some parsers read a leading zero as octal.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127 && text.find('.') == std::string_view::npos;
}

}  // namespace

bool hostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  std::string name;
  // An IPv6 literal keeps its brackets in the name, so "[::1]:8095" is compared as "[::1]". After
  // the bracket only nothing or a colon may follow; the port itself is not looked at.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    name = asciiLower(host.substr(0, close + 1));
  } else {
    const std::size_t colon = host.find(':');
    // A second colon without brackets means a bare IPv6 address, where name and port cannot be
    // told apart.
    if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) return false;
    name = asciiLower(host.substr(0, colon));
  }
  // A value such as ":8095" has a port but no name.
  if (name.empty()) return false;
  if (name.back() == '.') name.pop_back();  // "localhost." is the same name
  // ".localhost" is 10 characters long, so the size test demands at least one character in front
  // of it.
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost")) || name == "[::1]" ||
      isLoopbackV4(name)) {
    return true;
  }
  // The name has lost its port and final dot by now, so an entry written as "example.com:8080"
  // never matches.
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

// " A.example, ,b" gives "a.example" and "b"; an empty setting gives an empty list.
std::vector<std::string> allowedHostList(std::string_view setting) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = setting.find(',');
    std::string item = asciiLower(trimSpace(setting.substr(0, comma)));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) return out;
    setting.remove_prefix(comma + 1);
  }
}

bool accepts(std::string_view accept, std::string_view mediaType) {
  const std::string_view type = mediaType.substr(0, mediaType.find('/'));
  for (;;) {
    const std::size_t comma = accept.find(',');
    const std::string_view item = accept.substr(0, comma);
    const std::string_view range = trimSpace(item.substr(0, item.find(';')));
    if (equalsIgnoringCase(range, mediaType) || range == "*/*" ||
        (range.size() == type.size() + 2 && equalsIgnoringCase(range.substr(0, type.size()), type) &&
         range.substr(type.size()) == "/*")) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

bool isJSONContentType(std::string_view contentType) {
  return equalsIgnoringCase(trimSpace(contentType.substr(0, contentType.find(';'))), "application/json");
}

bool speaksVersion(std::string_view version) {
  return std::find(std::begin(kEndpointVersions), std::end(kEndpointVersions), version) != std::end(kEndpointVersions);
}

// The result views either the caller's text or the static table, so `asked` must outlive it.
std::string_view answerVersion(std::string_view asked) {
  return speaksVersion(asked) ? asked : std::end(kEndpointVersions)[-1];
}

}  // namespace mcpbridge::http
