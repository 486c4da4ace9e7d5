// What the bridge counts about its MCP server: requests by method and outcome, their durations,
// tool calls by tool, what the response reader could not use, bytes each way, and whether the
// server is up and answering. Updated where each outcome is known (HTTPBridge); read by the
// admin listener's scrape and its readiness answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "mcp-http-bridge/json/json.hpp"
#include "mcp-http-bridge/metrics/label_table.hpp"
#include "mcp-http-bridge/metrics/metrics.hpp"

namespace mcpbridge {

// The JSON-RPC methods the service sends (ping: the probe's, BRIDGE_PING_INTERVAL); anything else
// is Other.
enum class MCPMethod : std::uint8_t { Initialize, ToolsList, ToolsCall, ResourcesList, ResourcesRead, Ping, Other };
// A method's label is its name.
inline constexpr auto kMethodLabels = std::to_array<metrics::LabelOf<MCPMethod>>({
    {MCPMethod::Initialize, "initialize"},
    {MCPMethod::ToolsList, "tools/list"},
    {MCPMethod::ToolsCall, "tools/call"},
    {MCPMethod::ResourcesList, "resources/list"},
    {MCPMethod::ResourcesRead, "resources/read"},
    {MCPMethod::Ping, "ping"},
    {MCPMethod::Other, "other"},
});
static_assert(metrics::coversEnum(kMethodLabels), "one label per MCPMethod, in its order");
inline constexpr std::size_t kMCPMethods = kMethodLabels.size();
MCPMethod mcpMethod(std::string_view method) noexcept;
std::string_view methodLabel(MCPMethod m) noexcept;

// How one request to the MCP server ended. The closed set the bridge turns into what its caller
// gets: a result (Result, ResultIsError, NoResult) or an error text (the rest).
enum class CallOutcome : std::uint8_t {
  Result,         // a result object
  ResultIsError,  // a result object flagged "isError": true (a tool that failed)
  NoResult,       // an answer without a result, or with a null one
  MCPError,       // an answer with an error member
  Timeout,        // no answer within the time-out
  WriteFailed,    // the request line could not be written
  EncodeFailed,   // the request could not be encoded
  Stopping,       // a drain's time-out ended the wait (503 "service is stopping")
  ServerExited,   // the MCP server went and the service ends with it (503 "MCP server exited")
  Unreadable,     // an answer came that could not be read (500 "unreadable answer: ...")
  TooLarge,       // an answer came longer than BRIDGE_MAX_MESSAGE (500 "answer larger than ...")
};
inline constexpr auto kOutcomeLabels = std::to_array<metrics::LabelOf<CallOutcome>>({
    {CallOutcome::Result, "result"},
    {CallOutcome::ResultIsError, "is_error"},
    {CallOutcome::NoResult, "no_result"},
    {CallOutcome::MCPError, "mcp_error"},
    {CallOutcome::Timeout, "timeout"},
    {CallOutcome::WriteFailed, "write_failed"},
    {CallOutcome::EncodeFailed, "encode_failed"},
    {CallOutcome::Stopping, "stopping"},
    {CallOutcome::ServerExited, "server_exited"},
    {CallOutcome::Unreadable, "unreadable"},
    {CallOutcome::TooLarge, "too_large"},
});
static_assert(metrics::coversEnum(kOutcomeLabels), "one label per CallOutcome, in its order");
inline constexpr std::size_t kCallOutcomes = kOutcomeLabels.size();
std::string_view outcomeLabel(CallOutcome o) noexcept;

class BridgeMetrics {
 public:
  // At most this many tool names get a label of their own; the rest count as "other".
  static constexpr std::size_t kToolSlots = 256;
  // A tool name longer than this counts as "other".
  static constexpr std::size_t kMaxToolName = 128;

  // The duration histogram's bounds reach 600 s, and `longestCall` (the configured time-out)
  // when it is longer.
  explicit BridgeMetrics(std::chrono::nanoseconds longestCall = {});

  // ---- Requests: any thread ----
  void requestBegun(MCPMethod m) noexcept { begun_.add(static_cast<std::size_t>(m)); }
  void requestEnded(MCPMethod m, CallOutcome o, std::uint32_t toolSlot, std::uint64_t nanoseconds) noexcept;
  // The tool's label slot (0: "other") for the name a tools/call carries.
  std::uint32_t toolSlot(std::string_view name) const noexcept;
  // A tool name gets a label slot, while slots are free, only from the MCP server: when a
  // tools/list result names it, or when the server answers a tools/call of it with a result not
  // flagged "isError": true. So a client that never lists tools still sees its tools by name, and
  // names the server does not know cannot take a slot whatever a client sends.
  void noteToolsList(const json::Value& result);
  // The slot of the tool a tools/call answered with `result` named: its new slot when the answer
  // gives it one, else toolSlot(name).
  std::uint32_t toolAnswered(std::string_view name, const json::Value& result);

  // ---- The response reader, the writer ----
  void bytesRead(std::size_t n) noexcept { counters_.add(kBytesRead, n); }
  void bytesWritten(std::size_t n) noexcept { counters_.add(kBytesWritten, n); }
  void lateAnswer() noexcept { counters_.add(kLateAnswers); }
  void unknownAnswer() noexcept { counters_.add(kUnknownAnswers); }
  void unreadable() noexcept { counters_.add(kUnreadable); }

  // ---- The server's state ----
  // The child was launched at `unixSeconds`; up until it exits or its output ends.
  void serverStarted(double unixSeconds) noexcept;
  void serverExited() noexcept { childRunning_.store(false, std::memory_order_relaxed); }
  void outputEnded() noexcept { outputOpen_.store(false, std::memory_order_relaxed); }
  bool serverUp() const noexcept {
    return childRunning_.load(std::memory_order_relaxed) && outputOpen_.load(std::memory_order_relaxed);
  }
  // A request waited out its time-out with nothing read from the server since it was written.
  void noteTimeout(std::int64_t writtenAtNs) noexcept;
  // Something was read from the server: it answers.
  void noteRead(std::int64_t nowNs) noexcept;
  std::int64_t lastReadNs() const noexcept { return lastReadNs_.load(std::memory_order_relaxed); }
  // Without a probe: a request waited out its time-out with nothing read since it was written,
  // and nothing has been read since. With one (useProbe): nothing at all has been read for the
  // probe's quiet limit, and no call is still within its own time-out (a server busy with a
  // long tool call may not answer a ping meanwhile). The next bytes read clear it either way.
  bool notAnswering() const noexcept;

  // ---- The probe that needs no traffic (BRIDGE_PING_INTERVAL) ----
  // From now on notAnswering follows the probe's rule. Before the first call: start-up.
  void useProbe(std::int64_t quietLimitNs, std::int64_t callTimeoutNs) noexcept;
  // A call to the server began at `nowNs` (counted only with a probe: one more shared write per call).
  void noteCallBegun(std::int64_t nowNs) noexcept {
    if (quietLimitNs_ != 0) latestCallNs_.store(nowNs, std::memory_order_relaxed);
  }

  // Appends the families to a scrape.
  void render(metrics::TextWriter& out) const;

 private:
  enum Cell : std::size_t { kBytesRead, kBytesWritten, kLateAnswers, kUnknownAnswers, kUnreadable, kCells };

  metrics::Counters begun_;      // by method
  metrics::Counters ended_;      // by method and outcome
  metrics::Histograms duration_;  // by method
  metrics::Counters toolCalls_;  // by tool slot and outcome
  metrics::LabelSlots tools_;
  metrics::Counters counters_;

  std::atomic<bool> childRunning_{false};
  std::atomic<bool> outputOpen_{false};
  std::atomic<double> startTime_{0};
  std::atomic<bool> notAnswering_{false};
  std::atomic<std::int64_t> lastReadNs_{0};
  // The probe's limits, set once before serving (0: no probe), and the start of the latest call.
  std::int64_t quietLimitNs_ = 0;
  std::int64_t callTimeoutNs_ = 0;
  std::atomic<std::int64_t> latestCallNs_{0};
};

// Nanoseconds on the steady clock, for the times above.
std::int64_t steadyNanoseconds() noexcept;

}  // namespace mcpbridge
