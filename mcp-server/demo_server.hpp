// The bundled demo MCP server's protocol logic: one JSON-RPC line in, at most one answer out.
// It does no I/O, so the I/O loop (main.cpp) decides when and how answers are written; the only
// answer that is not immediate is the `delay` tool's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace demo {

inline constexpr const char* kServerName = "velloran-coordinator-mcp";
inline constexpr const char* kServerVersion = "1.0.0";
inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr int kMaxDelayMs = 60000;

// What to do after one input line. Answers are compact JSON without the line feed.
struct Outcome {
  std::optional<std::string> reply;  // write now
  struct Delayed {
    std::chrono::milliseconds after;
    std::string idKey;  // the request's id as JSON text, to match a cancellation
    std::string reply;
  };
  std::optional<Delayed> delayed;     // write after `after`, unless cancelled first
  std::optional<std::string> cancel;  // the id (as JSON text) of a request the client cancelled
};

// Handles one line of input (without its line feed). Notifications and responses get no reply.
Outcome handleLine(std::string_view line);

}  // namespace demo
