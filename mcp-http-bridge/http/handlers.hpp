// The route handlers: the health probe, and the four MCP-backed operations, each one JSON-RPC
// request through the bridge. They are function templates over the bridge type so that the
// answers can be checked against a scripted bridge; the service instantiates them with
// HTTPBridge (routes.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <optional>
#include <string>
#include <utility>

#include "mcp-http-bridge/base/error.hpp"
#include "mcp-http-bridge/http/context.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::http {

// What the handlers need of the bridge: HTTPBridge::sendRequest.
template <class Bridge>
concept MCPRequester = requires(Bridge& bridge, std::string text, json::Value id, std::optional<json::Value> params) {
  { bridge.sendRequest(text, id, text, params) }
    -> std::same_as<boost::asio::awaitable<Expected<std::optional<json::Value>>>>;
};

// GET /health: 200 with {"service":"velloran-coordinator-http-bridge","status":"healthy","version":"1.0.0"}.
boost::asio::awaitable<void> handleHealth(Context& ctx);

namespace detail {

// The JSON-RPC id: the first X-Request-ID value, the empty text when there is none.
json::Value requestID(const Context& ctx);
// {"error": message}
json::Value errorBody(std::string message);
// Answers `status` with {"error": message}.
boost::asio::awaitable<void> answerError(Context& ctx, int status, std::string message);
// 200 with the result (null when absent), or 500 with the error body (503 for an error that
// says the service is unavailable).
boost::asio::awaitable<void> answerResult(Context& ctx, const Expected<std::optional<json::Value>>& result);
// The params of tools/call from the request body; nullopt, with the binding error recorded, when
// the body does not decode.
std::optional<json::Value> callToolParams(Context& ctx);

// Awaits the request's task and answers with its outcome.
template <MCPRequester Bridge>
boost::asio::awaitable<void> answerWhenDone(Bridge& bridge, Context& ctx,
                                            boost::asio::awaitable<Expected<std::optional<json::Value>>> call) {
  auto result = co_await std::move(call);
  co_await answerResult(ctx, result);
  // A bridge that built the result on another thread may want it back to free it there.
  if constexpr (requires { bridge.release(json::Value()); }) {
    if (result && *result) bridge.release(std::move(**result));
  }
}

// Sends one request under the caller's X-Request-ID and answers with its outcome. A plain
// function: the request's method, params and id go straight into the request's own task, and the
// task that waits for it holds no copies of them (docs/architecture.md, "What a waiting call
// holds").
template <MCPRequester Bridge>
boost::asio::awaitable<void> relay(Bridge& bridge, Context& ctx, std::string method, std::optional<json::Value> params) {
  return answerWhenDone(bridge, ctx, bridge.sendRequest("2.0", requestID(ctx), std::move(method), std::move(params)));
}

}  // namespace detail

// The handlers themselves are plain functions that hand back the relay's task, or the error
// answer's, rather than await it (docs/architecture.md, "What a waiting call holds").

// GET /api/mcp/tools → tools/list without params.
template <MCPRequester Bridge>
boost::asio::awaitable<void> handleListTools(Bridge& bridge, Context& ctx) {
  return detail::relay(bridge, ctx, "tools/list", std::nullopt);
}

// POST /api/mcp/tools/call → tools/call with {"name", "arguments"} from the body; an
// undecodable body answers 400 "invalid request body" and reaches no MCP server.
template <MCPRequester Bridge>
boost::asio::awaitable<void> handleCallTool(Bridge& bridge, Context& ctx) {
  std::optional<json::Value> params = detail::callToolParams(ctx);
  if (!params) return detail::answerError(ctx, 400, "invalid request body");
  return detail::relay(bridge, ctx, "tools/call", std::move(params));
}

// GET /api/mcp/resources → resources/list without params.
template <MCPRequester Bridge>
boost::asio::awaitable<void> handleListResources(Bridge& bridge, Context& ctx) {
  return detail::relay(bridge, ctx, "resources/list", std::nullopt);
}

// GET /api/mcp/resources/read?uri=... → resources/read with {"uri"}; an absent or empty uri
// answers 400 "uri parameter required".
template <MCPRequester Bridge>
boost::asio::awaitable<void> handleReadResource(Bridge& bridge, Context& ctx) {
  const std::string& uri = ctx.query("uri");
  if (uri.empty()) return detail::answerError(ctx, 400, "uri parameter required");
  json::Value params = json::Value::object();
  params.set("uri", json::Value(uri));
  return detail::relay(bridge, ctx, "resources/read", std::move(params));
}

}  // namespace mcpbridge::http
