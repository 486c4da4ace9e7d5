// The service's router: the chain access log → fault recovery → cross-origin filter (→ token
// check, with access tokens), then the five routes, the four MCP ones bound to the bridge.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mcp-http-bridge/http/access_tokens.hpp"
#include "mcp-http-bridge/http/http_metrics.hpp"
#include "mcp-http-bridge/http/router.hpp"

namespace mcpbridge {
class HTTPBridge;
}

namespace mcpbridge::http {

// Builds the derived cross-origin values and decides the colour mode once. The bridge, and
// `metrics` when given, must outlive the router; the access log counts each request it records
// there. With `tokens` the token check follows the cross-origin filter, and the preflight answer
// allows the Authorization header too; without, the chain and every answer are as they always were.
std::shared_ptr<Router> newServiceRouter(HTTPBridge& bridge, HTTPMetrics* metrics = nullptr,
                                         std::shared_ptr<const AccessTokens> tokens = nullptr);

// The origins the service allows cross-origin requests from (the REST routes' and the MCP
// endpoint's alike).
std::vector<std::string> serviceOrigins();

}  // namespace mcpbridge::http
