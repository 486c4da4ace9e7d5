// The JSON-RPC records exchanged with the MCP server and the body of a tool call, with their
// bindings: which member is read from or written to which field, under which rule (records.cpp
// holds one table per record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mcp-http-bridge/base/error.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json {

// One JSON-RPC request or notification written to the MCP server.
struct MCPRequest {
  std::string jsonrpc;
  std::optional<Value> id;      // nullopt: a notification, written without "id"
  std::string method;
  std::optional<Value> params;  // an object; left out when absent or empty
};

// The "error" member of a response.
struct MCPError {
  std::int64_t code = 0;
  std::string message;
};

// What answers a call: the response part of a message from the MCP server.
struct MCPResponse {
  std::string jsonrpc;
  std::optional<Value> id;      // null or missing give nullopt
  std::optional<Value> result;  // an object; null or missing give nullopt
  std::optional<MCPError> error;
};

// One message read from the MCP server (StreamReader::next fills it): a request of the server's
// own, a notification, or a response. Its "jsonrpc", "id", "result" and "error" are read by the
// rules of a response whatever the kind (mismatch errors name them MCPResponse.<member>);
// "method" and "params" never make a mismatch.
struct MCPMessage {
  enum class Kind : std::uint8_t {
    Request,       // a method and an id
    Notification,  // a method, no id
    Response,      // no method
  };

  std::string jsonrpc;
  std::optional<Value> id;      // null or missing give nullopt
  // null or missing give nullopt; a value that is not a text gives the empty text, so that the
  // message still carries a method and answers no call.
  std::optional<std::string> method;
  std::optional<Value> params;  // any value as sent; null or missing give nullopt
  std::optional<Value> result;  // an object; null or missing give nullopt
  std::optional<MCPError> error;

  Kind kind() const noexcept {
    if (!method) return Kind::Response;
    return id ? Kind::Request : Kind::Notification;
  }
  // The response part, moved out.
  MCPResponse takeResponse() && {
    return MCPResponse{std::move(jsonrpc), std::move(id), std::move(result), std::move(error)};
  }
};

// The body of POST /api/mcp/tools/call.
struct CallToolBody {
  std::string name;
  std::optional<Value> arguments;  // an object; null or missing give nullopt
};

// Members "jsonrpc", "id" (when present), "method", "params" (when a non-empty object).
// Fails only on a number that is not finite.
Expected<std::string> encode(const MCPRequest& r);
// encode(r) followed by one line feed.
Expected<std::string> encodeLine(const MCPRequest& r);

// Decodes the first JSON value of `body` into a fresh CallToolBody. Whatever follows the
// first value is ignored. Fails on an empty body, a syntax error, a truncated value, a
// top-level value that is neither an object nor null, and on any mismatch.
Expected<CallToolBody> decodeCallToolBody(std::string_view body);

}  // namespace mcpbridge::json
