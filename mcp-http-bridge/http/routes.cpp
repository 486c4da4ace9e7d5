// The service's router and its route table.
#include "mcp-http-bridge/http/routes.hpp"

#include "mcp-http-bridge/http/access_log.hpp"
#include "mcp-http-bridge/http/cors.hpp"
#include "mcp-http-bridge/http/handlers.hpp"
#include "mcp-http-bridge/http/recovery.hpp"
#include "mcp-http-bridge/log/logger.hpp"
#include "mcp-http-bridge/mcp/http_bridge.hpp"

#ifndef MHB_UI_SERVICE_HOST
#error "MHB_UI_SERVICE_HOST names the UI service's host (set by the build)"
#endif

namespace mcpbridge::http {

std::shared_ptr<Router> newServiceRouter(HTTPBridge& bridge, HTTPMetrics* metrics,
                                         std::shared_ptr<const AccessTokens> tokens) {
  auto router = std::make_shared<Router>();
  router->use(newAccessLog({writeAccessRecord, accessLogColourWanted(), metrics}));
  router->use(newRecovery(writeLogRecord));
  CORSPolicy policy = servicePolicy(MHB_UI_SERVICE_HOST);
  // A browser may send the token only when the preflight allows the header.
  if (tokens) policy.allowHeaders.emplace_back("Authorization");
  router->use(newCORSFilter(policy));
  if (tokens) router->use(newTokenCheck(std::move(tokens)));

  // Each route with its label (http_metrics.hpp), which is its path.
  router->handle(Route::Health, "GET", "/health", handleHealth);
  const std::string api = "/api/mcp";
  router->handle(Route::Tools, "GET", api + "/tools",
                 [&bridge](Context& ctx) { return handleListTools(bridge, ctx); });
  router->handle(Route::ToolsCall, "POST", api + "/tools/call",
                 [&bridge](Context& ctx) { return handleCallTool(bridge, ctx); });
  router->handle(Route::Resources, "GET", api + "/resources",
                 [&bridge](Context& ctx) { return handleListResources(bridge, ctx); });
  router->handle(Route::ResourcesRead, "GET", api + "/resources/read",
                 [&bridge](Context& ctx) { return handleReadResource(bridge, ctx); });
  return router;
}

std::vector<std::string> serviceOrigins() { return servicePolicy(MHB_UI_SERVICE_HOST).allowOrigins; }

}  // namespace mcpbridge::http
