// What the server reads from a request's head before routing it: the target split into path,
// query and host, and the transfer-coding check that keeps a body's end known.
#pragma once

#include <boost/beast/core/string.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp-http-bridge/http/context.hpp"

namespace mcpbridge::http {

// What the router needs to know of a request besides the message: the percent-decoded path, the
// raw query and the host (the Host field, or the authority of an absolute target), and whether
// the connection stays open. Nullopt for a request to refuse with 400: a target that is neither
// "*", a path nor an absolute URL, a malformed escape in the path, several Host fields, or an
// HTTP/1.1 request without one.
std::optional<RequestInfo> describeRequest(const Request& request, std::string peer, std::string local);

// 0 when the request has no Transfer-Encoding or exactly "chunked"; else the status that refuses
// it. Any other coding would leave the body's end unknown, and the bytes after it must never be
// read as the next request: a final coding other than chunked (or one that is not a valid token)
// gets 400, codings before chunked, which the service does not implement, get 501, and HTTP/1.0,
// which has no transfer codings, gets 400.
int transferCodingStatus(const Request& head);

// A field value or target as a standard string view.
inline std::string_view view(boost::beast::string_view s) noexcept { return {s.data(), s.size()}; }

}  // namespace mcpbridge::http
