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

// Builds the router that the server's connections share: three stages first, then a health route
// and four routes that pass requests on to the bridge. The stages must be added before the first
// route, and the handlers keep only a reference to the bridge.
std::shared_ptr<Router> newServiceRouter(HTTPBridge& bridge, HTTPMetrics* metrics) {
  auto router = std::make_shared<Router>();
  router->use(newAccessLog({writeAccessRecord, accessLogColourWanted(), metrics}));
  // Sits behind the access log, so it covers the cross-origin filter and the handlers; a fault in
  // the access log stage itself ends the connection unanswered.
  router->use(newRecovery(writeLogRecord));
  router->use(newCORSFilter(servicePolicy(MHB_UI_SERVICE_HOST)));

  // Each route with its label (http_metrics.hpp), which is its path.
  router->handle(Route::Health, "GET", "/health", handleHealth);
  const std::string api = "/api/mcp";
  // Matching is exact: GET /api/mcp/tools/ is redirected here without running the chain, while
  // POST /api/mcp/tools gets the 404.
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

}  // namespace mcpbridge::http
