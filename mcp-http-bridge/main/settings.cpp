// The settings table and the parsers its rows share.
#include "mcp-http-bridge/main/settings.hpp"

#include <array>
#include <charconv>

#include "mcp-http-bridge/base/duration.hpp"
#include "mcp-http-bridge/base/size.hpp"

namespace mcpbridge {

namespace {

struct Row;
// Takes a set value into the settings; nullopt when it is valid, else what follows
// "Invalid <NAME>: " in the error line.
using Take = std::optional<std::string> (*)(const Row&, std::string_view value, Settings&);

struct Row {
  SettingInfo info;
  Take take;
};

// `"<value>" (want <what>)`: the reason every row gives unless it has words of its own.
std::string rejected(const Row& row, std::string_view value) {
  return "\"" + std::string(value) + "\" (want " + std::string(row.info.want) + ")";
}

// ---- The parsers the rows share -----------------------------------------------------------------

template <auto Member>
std::optional<std::string> text(const Row&, std::string_view value, Settings& s) {
  s.*Member = std::string(value);
  return std::nullopt;
}

// "1" sets the flag, "0" leaves it clear.
template <auto Member>
std::optional<std::string> flag(const Row& row, std::string_view value, Settings& s) {
  if (value != "0" && value != "1") return rejected(row, value);
  s.*Member = value == "1";
  return std::nullopt;
}

template <auto Member, unsigned Min, unsigned Max>
std::optional<std::string> wholeNumber(const Row& row, std::string_view value, Settings& s) {
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size() || number < Min || number > Max) {
    return rejected(row, value);
  }
  s.*Member = number;
  return std::nullopt;
}

// A duration above zero, as formatDuration writes them (30s, 1m30s, 250ms).
template <auto Member>
std::optional<std::string> duration(const Row& row, std::string_view value, Settings& s) {
  Expected<std::chrono::nanoseconds> parsed = parseDuration(value);
  if (!parsed || parsed->count() <= 0) return rejected(row, value);
  s.*Member = *parsed;
  return std::nullopt;
}

// A size such as 16MiB, above zero.
template <auto Member>
std::optional<std::string> size(const Row& row, std::string_view value, Settings& s) {
  Expected<std::uint64_t> parsed = parseSize(value);
  if (!parsed || *parsed == 0) return rejected(row, value);
  s.*Member = *parsed;
  return std::nullopt;
}

// The drain time-out's own wording, older than the table: the parser's reason, or "is not above zero".
std::optional<std::string> drainTimeout(const Row& row, std::string_view value, Settings& s) {
  Expected<std::chrono::nanoseconds> parsed = parseDuration(value);
  if (!parsed) return parsed.error().message() + " (want " + std::string(row.info.want) + ")";
  if (parsed->count() <= 0) return "\"" + std::string(value) + "\" is not above zero";
  s.drainTimeout = *parsed;
  return std::nullopt;
}

// One of the log modes by its name.
std::optional<std::string> messageLog(const Row& row, std::string_view value, Settings& s) {
  if (value == "full") {
    s.logMessages = MessageLog::Full;
  } else if (value == "summary") {
    s.logMessages = MessageLog::Summary;
  } else if (value == "off") {
    s.logMessages = MessageLog::Off;
  } else {
    return rejected(row, value);
  }
  return std::nullopt;
}

// The body limit keeps its text too: the 413 answer names the limit as the operator wrote it.
std::optional<std::string> maxBody(const Row& row, std::string_view value, Settings& s) {
  if (std::optional<std::string> reason = size<&Settings::maxBody>(row, value, s)) return reason;
  s.maxBodyText = std::string(value);
  return std::nullopt;
}

// An absolute path that none of the REST routes has.
std::optional<std::string> endpointPath(const Row& row, std::string_view value, Settings& s) {
  static constexpr std::string_view kRoutes[] = {"/health", "/api/mcp/tools", "/api/mcp/tools/call",
                                                 "/api/mcp/resources", "/api/mcp/resources/read"};
  bool plain = value.starts_with('/');
  for (char c : value) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '%') plain = false;
  }
  for (std::string_view route : kRoutes) {
    if (value == route) plain = false;
  }
  if (!plain) return rejected(row, value);
  s.mcpEndpoint = std::string(value);
  return std::nullopt;
}

std::optional<std::string> protocolVersion(const Row& row, std::string_view value, Settings& s) {
  if (value != "2024-11-05" && value != "2025-03-26" && value != "2025-06-18" && value != "2025-11-25") {
    return rejected(row, value);
  }
  s.mcpProtocolVersion = std::string(value);
  return std::nullopt;
}

// Visible ASCII other than a comma, at most 64 characters: it leads a header value.
std::optional<std::string> sessionPrefix(const Row& row, std::string_view value, Settings& s) {
  if (value.size() > 64) return rejected(row, value);
  for (char c : value) {
    if (c < 0x21 || c > 0x7e || c == ',') return rejected(row, value);
  }
  s.mcpSessionPrefix = std::string(value);
  return std::nullopt;
}

// The message bound keeps its text too: the 500 answer names the bound as the operator wrote it.
std::optional<std::string> maxMessage(const Row& row, std::string_view value, Settings& s) {
  if (std::optional<std::string> reason = size<&Settings::maxMessage>(row, value, s)) return reason;
  s.maxMessageText = std::string(value);
  return std::nullopt;
}

// ---- The table ----------------------------------------------------------------------------------

// In the order the values are checked: the first invalid one is the one reported.
const Row kRows[] = {
    {{"MCP_SERVER_PATH", "../mcp-server/velloran-coordinator-mcp", "a path"}, text<&Settings::serverPath>},
    {{"PORT", "8095", "a port"}, text<&Settings::port>},
    {{"BRIDGE_LISTEN_HOST", "", "an address"}, text<&Settings::listenHost>},
    {{"BRIDGE_ADMIN_ADDRESS", "", "host:port"}, text<&Settings::adminAddress>},
    {{"BRIDGE_DRAIN_TIMEOUT", "", "a duration such as 30s or 1m30s"}, drainTimeout},
    {{"BRIDGE_EXIT_WITH_MCP_SERVER", "0", "1 or 0"}, flag<&Settings::exitWithServer>},
    {{"BRIDGE_IO_THREADS", "", "a whole number from 1 to 256"}, wholeNumber<&Settings::ioThreads, 1, 256>},
    // No default as text: unset is not the same as 10s (then the write and the wait get 10 s each).
    {{"BRIDGE_REQUEST_TIMEOUT", "", "a duration such as 10s or 5m"}, duration<&Settings::requestTimeout>},
    {{"BRIDGE_LOG_MESSAGES", "full", "full, summary or off"}, messageLog},
    {{"BRIDGE_PING_INTERVAL", "", "a duration such as 15s"}, duration<&Settings::pingInterval>},
    {{"BRIDGE_TOKEN_FILE", "", "a path"}, text<&Settings::tokenFile>},
    // Set by systemd for a unit with LoadCredential=; read only when BRIDGE_TOKEN_FILE is unset.
    {{"CREDENTIALS_DIRECTORY", "", "a path"}, text<&Settings::credentialsDirectory>},
    {{"BRIDGE_MAX_BODY", "", "a size such as 16MiB or 1000000"}, maxBody},
    {{"BRIDGE_MCP_ENDPOINT", "", "an absolute path such as /mcp, not one of the REST routes"}, endpointPath},
    {{"BRIDGE_MCP_PROTOCOL_VERSION", "", "2024-11-05, 2025-03-26, 2025-06-18 or 2025-11-25"}, protocolVersion},
    {{"BRIDGE_MCP_SESSION_PREFIX", "", "up to 64 visible ASCII characters other than a comma"}, sessionPrefix},
    {{"BRIDGE_MCP_SESSION_IDLE", "30m", "a duration such as 30m"}, duration<&Settings::mcpSessionIdle>},
    {{"BRIDGE_MCP_MAX_SESSIONS", "10000", "a whole number from 1 to 1000000"},
     wholeNumber<&Settings::mcpMaxSessions, 1, 1000000>},
    {{"BRIDGE_ALLOWED_HOSTS", "", "host names separated by commas"}, text<&Settings::allowedHosts>},
    {{"BRIDGE_MAX_MESSAGE", "", "a size such as 64MiB or 1000000"}, maxMessage},
};

}  // namespace

Expected<Settings> readSettings(const SettingLookup& lookup) {
  Settings settings;
  for (const Row& row : kRows) {
    const char* set = lookup(std::string(row.info.name).c_str());
    const std::string_view value = set != nullptr && *set != '\0' ? std::string_view(set) : row.info.fallback;
    // A row without a default and without a value keeps its member's own "unset".
    if (value.empty()) continue;
    if (std::optional<std::string> reason = row.take(row, value, settings)) {
      return Error("Invalid " + std::string(row.info.name) + ": " + *reason);
    }
  }
  return settings;
}

std::vector<SettingInfo> settingTable() {
  std::vector<SettingInfo> table;
  for (const Row& row : kRows) table.push_back(row.info);
  return table;
}

}  // namespace mcpbridge
