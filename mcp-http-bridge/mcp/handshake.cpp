// The MCP handshake: initialize, then the initialized notification; the server's answer is kept
// (HTTPBridge::handshake). The client information it sends is the service identity the health
// answer reports too.
#include "mcp-http-bridge/mcp/http_bridge.hpp"

#include "mcp-http-bridge/log/logger.hpp"

namespace asio = boost::asio;

namespace mcpbridge {

namespace {

// The members of the answer's result that the bridge keeps, each only when of its kind.
ServerHandshake handshakeOf(std::optional<json::Value> result) {
  ServerHandshake h;
  if (!result || !result->isObject()) return h;
  const auto member = [&](std::string_view key, bool (json::Value::*isKind)() const noexcept) -> std::optional<json::Value> {
    const json::Value* v = result->find(key);
    if (v == nullptr || !(v->*isKind)()) return std::nullopt;
    return *v;
  };
  if (auto v = member("protocolVersion", &json::Value::isString)) h.protocolVersion = v->asString();
  h.capabilities = member("capabilities", &json::Value::isObject);
  h.serverInfo = member("serverInfo", &json::Value::isObject);
  if (auto v = member("instructions", &json::Value::isString)) h.instructions = std::string(v->asString());
  return h;
}

}  // namespace

asio::awaitable<Status> HTTPBridge::initialize() {
  json::Value params = json::Value::object();
  params.set("protocolVersion", json::Value(std::string(kProtocolVersion)));
  params.set("capabilities", json::Value::object());
  json::Value clientInfo = json::Value::object();
  clientInfo.set("name", json::Value(std::string(kServiceName)));
  clientInfo.set("version", json::Value(std::string(kServiceVersion)));
  params.set("clientInfo", std::move(clientInfo));

  auto answer = co_await sendRequest("2.0", json::Value("init"), "initialize", std::move(params));
  if (!answer) co_return Error::wrap("initialization failed: ", std::move(answer).error());

  // Any answer without an error completes the handshake; what it says is kept as it is.
  handshake_ = handshakeOf(std::move(*answer));
  json::MCPRequest notification{"2.0", std::nullopt, "notifications/initialized", std::nullopt};
  Expected<std::string> line = json::encodeLine(notification);
  if (!line) co_return Error::wrap("failed to send initialized notification: ", std::move(line).error());
  const std::size_t lineSize = line->size();
  if (Status failed = co_await stdinWriter->writeLine(std::move(*line), options_.requestTimeout)) {
    co_return Error::wrap("failed to send initialized notification: ", std::move(*failed));
  }
  metrics_->bytesWritten(lineSize);
  logLine("MCP connection initialized successfully");
  co_return Status{};
}

}  // namespace mcpbridge
