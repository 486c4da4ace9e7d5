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
    {{"BRIDGE_PING_INTERVAL", "", "a duration such as 15s"}, duration<&Settings::pingInterval>},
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
