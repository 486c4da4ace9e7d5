// The MCP endpoint (BRIDGE_MCP_ENDPOINT): MCP's Streamable HTTP transport for the 2025-03-26,
// 2025-06-18 and 2025-11-25 revisions on one path, over the one MCP server the bridge owns. POST
// carries one client message (a batch from a 2025-03-26 client), GET opens a session's own
// stream, DELETE ends a session. The routes have a chain of their own: the access log, fault
// recovery, the Host check against DNS rebinding, the endpoint's cross-origin rules, then the
// access tokens when the service has any.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mcp-http-bridge/http/access_tokens.hpp"
#include "mcp-http-bridge/http/router.hpp"
#include "mcp-http-bridge/mcp/http_bridge.hpp"
#include "mcp-http-bridge/mcp/relay.hpp"

namespace mcpbridge::http {

class HTTPMetrics;

struct MCPEndpointOptions {
  std::string path;                       // absolute, not one of the REST routes
  std::vector<std::string> allowedHosts;  // lower case, beside the loopback names
  std::vector<std::string> allowedOrigins;  // the REST routes' own
  // The access tokens, checked after the Host and the origin; null: none asked for.
  std::shared_ptr<const AccessTokens> tokens;
  // How long a request waits without a message that belongs to it.
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(10);
  // A stream without an event that long gets a ": keep-alive" comment.
  std::chrono::steady_clock::duration keepAlive = std::chrono::seconds(15);
};

// Registers POST, GET, DELETE and OPTIONS at options.path, after the REST routes.
void addMCPEndpoint(Router& router, HTTPBridge& bridge, std::shared_ptr<Relay> relay, MCPEndpointOptions options,
                    HTTPMetrics* metrics);

}  // namespace mcpbridge::http
