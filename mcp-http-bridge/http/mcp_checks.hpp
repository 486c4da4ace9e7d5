// The MCP endpoint's checks of a request's head, as plain functions: the Host against DNS
// rebinding, the media types it accepts and sends, and the protocol versions it may name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mcpbridge::http {

// The protocol versions the endpoint speaks, oldest first; the last is the one it offers when a
// client asks for one it does not speak.
inline constexpr std::string_view kEndpointVersions[] = {"2025-03-26", "2025-06-18", "2025-11-25"};

// Whether a Host value (a port may follow) names this machine or an allowed name: localhost, a
// name ending in ".localhost", an address in 127.0.0.0/8, [::1], or one of `allowed` (lower
// case, matched exactly but for case). An empty Host is refused.
bool hostAllowed(std::string_view host, const std::vector<std::string>& allowed);

// The names of BRIDGE_ALLOWED_HOSTS: comma-separated, trimmed, lower case, empty items left out.
std::vector<std::string> allowedHostList(std::string_view setting);

// Whether an Accept value lists the media type (a full wildcard or the type's own wildcard counts).
bool accepts(std::string_view accept, std::string_view mediaType);

// Whether a Content-Type value is application/json (parameters such as charset allowed).
bool isJSONContentType(std::string_view contentType);

// Whether the endpoint speaks that protocol version.
bool speaksVersion(std::string_view version);
// The version a client's initialize is answered with: the one it asked for when the endpoint
// speaks it, else the newest.
std::string_view answerVersion(std::string_view asked);

}  // namespace mcpbridge::http
