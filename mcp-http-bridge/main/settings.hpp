// The service's settings: every environment variable it reads, read once at start into one
// struct. Each is one row of the table in settings.cpp (its name, its default, what a valid value
// looks like and the parser that takes it), so a new setting is a row, a member and its use. An
// unset variable and an empty one both give the default; the rows that take any text use it
// verbatim.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp-http-bridge/base/error.hpp"
#include "mcp-http-bridge/base/message_log.hpp"

namespace mcpbridge {

struct Settings {
  std::string serverPath;    // MCP_SERVER_PATH
  std::string port;          // PORT
  std::string listenHost;    // BRIDGE_LISTEN_HOST: one address to listen on; empty, every interface
  std::string adminAddress;  // BRIDGE_ADMIN_ADDRESS: "host:port" of the admin listener; empty, none
  std::optional<std::chrono::nanoseconds> drainTimeout;  // BRIDGE_DRAIN_TIMEOUT: a stop request drains
  bool exitWithServer = false;        // BRIDGE_EXIT_WITH_MCP_SERVER=1: the MCP server's end ends the service
  std::optional<unsigned> ioThreads;  // BRIDGE_IO_THREADS: overrides the CPUs the process may use
  // BRIDGE_REQUEST_TIMEOUT: one deadline for a call's write and its wait; unset, 10 s for each.
  std::optional<std::chrono::nanoseconds> requestTimeout;
  MessageLog logMessages = MessageLog::Full;  // BRIDGE_LOG_MESSAGES: full, summary or off
  std::optional<std::chrono::nanoseconds> pingInterval;  // BRIDGE_PING_INTERVAL: ping a quiet MCP server
  std::string tokenFile;              // BRIDGE_TOKEN_FILE: the access tokens, one a line; empty, none
  std::string credentialsDirectory;   // CREDENTIALS_DIRECTORY: systemd's credentials, where "token" may lie
  std::optional<std::uint64_t> maxBody;  // BRIDGE_MAX_BODY: the largest request body, in bytes
  std::string maxBodyText;               // BRIDGE_MAX_BODY as the operator wrote it, for the 413 answer
  // The MCP endpoint (BRIDGE_MCP_ENDPOINT): its path; empty, no endpoint, and the rest of these
  // change nothing.
  std::string mcpEndpoint;
  std::optional<std::string> mcpProtocolVersion;  // BRIDGE_MCP_PROTOCOL_VERSION: the handshake's
  std::string mcpSessionPrefix;                   // BRIDGE_MCP_SESSION_PREFIX
  std::chrono::nanoseconds mcpSessionIdle{};      // BRIDGE_MCP_SESSION_IDLE
  unsigned mcpMaxSessions = 0;                    // BRIDGE_MCP_MAX_SESSIONS
  std::string allowedHosts;                       // BRIDGE_ALLOWED_HOSTS: names beside the loopback ones
  std::optional<std::uint64_t> maxMessage;  // BRIDGE_MAX_MESSAGE: the longest message from the MCP server
  std::string maxMessageText;               // BRIDGE_MAX_MESSAGE as written, for the 500 answer

  // Whether anything but a failure of the HTTP server (or a signal's default action) ends it.
  bool endsOtherwise() const noexcept { return drainTimeout.has_value() || exitWithServer; }
};

// Looks a variable up: its value, or nullptr when unset (std::getenv in the service).
using SettingLookup = std::function<const char*(const char*)>;

// Reads every row. The error is the line to log before exiting with status 1, for the first
// invalid value in the table's order: `Invalid <NAME>: "<value>" (want <what>)` (two older rows
// keep their own wording).
Expected<Settings> readSettings(const SettingLookup& lookup);

// One row as the documentation lists it.
struct SettingInfo {
  std::string_view name;
  std::string_view fallback;  // the default, as text ("" for none)
  std::string_view want;      // what a valid value is
};
std::vector<SettingInfo> settingTable();

}  // namespace mcpbridge
