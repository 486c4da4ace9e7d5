// The demo server's content: its tools (schemas and bodies) and its resources. The protocol
// (demo_server.cpp) lists them and dispatches to them; nothing here speaks JSON-RPC.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "mcp-http-bridge/json/json.hpp"

namespace demo {

using mcpbridge::json::Value;

// A tool's answer: the result of tools/call, sent at once or, when `after` is set, after that
// long (only the delay tool waits).
struct ToolAnswer {
  ToolAnswer(Value r, std::optional<std::chrono::milliseconds> a = std::nullopt)  // NOLINT: a result is an answer
      : result(std::move(r)), after(a) {}
  Value result;
  std::optional<std::chrono::milliseconds> after;
};

struct Tool {
  const char* name;
  const char* description;
  Value (*inputSchema)();
  Value (*outputSchema)();  // nullptr: the tool lists none
  // Runs the tool on its arguments (an object; {} when the call gave none or null). Wrong
  // arguments give a result with isError true, never a protocol error.
  ToolAnswer (*call)(const Value& args);
};

struct Resource {
  const char* uri;
  const char* name;
  const char* description;
  const char* mimeType;
  std::string (*contents)();  // base64-encoded into `blob` when binary
  bool binary = false;
};

// Every tool and resource, in the order tools/list and resources/list give them.
std::span<const Tool> tools();
std::span<const Resource> resources();

// Compact JSON of a value of our own making.
std::string jsonText(const Value& v);

}  // namespace demo
