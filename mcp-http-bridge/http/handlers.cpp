// The parts of the handlers that do not depend on the bridge type.
#include "mcp-http-bridge/http/handlers.hpp"

#include "mcp-http-bridge/base/identity.hpp"
#include "mcp-http-bridge/json/records.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kJSON = "application/json; charset=utf-8";

// {"service":<name>,"status":"healthy","version":<version>}, built once from the identity the
// handshake reports too.
const std::string& healthBody() {
  static const std::string body = [] {
    json::Value v = json::Value::object();
    v.set("service", json::Value(kServiceName));
    v.set("status", json::Value("healthy"));
    v.set("version", json::Value(kServiceVersion));
    return json::encode(v).value();
  }();
  return body;
}

}  // namespace

asio::awaitable<void> handleHealth(Context& ctx) {
  co_await ctx.answer(200, kJSON, healthBody());
}

namespace detail {

json::Value requestID(const Context& ctx) { return json::Value(ctx.header("X-Request-ID")); }

json::Value errorBody(std::string message) {
  json::Value body = json::Value::object();
  body.set("error", json::Value(std::move(message)));
  return body;
}

asio::awaitable<void> answerResult(Context& ctx, const Expected<std::optional<json::Value>>& result) {
  if (!result) {
    // 503 only when the service would not try (stopping, or its MCP server gone); a try that
    // failed is 500.
    co_await ctx.json(result.error().isUnavailable() ? 503 : 500, errorBody(result.error().message()));
    co_return;
  }
  co_await ctx.json(200, *result);
}

std::optional<json::Value> callToolParams(Context& ctx) {
  auto body = json::decodeCallToolBody(ctx.body());
  if (!body) {
    ctx.recordError(RecordedError::Kind::Binding, body.error().message());
    return std::nullopt;
  }
  json::Value params = json::Value::object();
  params.set("name", json::Value(std::move(body->name)));
  params.set("arguments", body->arguments ? std::move(*body->arguments) : json::Value(nullptr));
  return params;
}

asio::awaitable<void> answerError(Context& ctx, int status, std::string message) {
  co_await ctx.json(status, errorBody(std::move(message)));
}

}  // namespace detail

}  // namespace mcpbridge::http
