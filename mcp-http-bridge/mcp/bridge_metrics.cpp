// The bridge's counters and their families.
#include "mcp-http-bridge/mcp/bridge_metrics.hpp"

#include <array>
#include <chrono>

#include "mcp-http-bridge/base/utf8.hpp"

namespace mcpbridge {

namespace {

// No call outlives its time-out (30 s for the handshake, 10 s for the rest).
const std::vector<double>& durationBounds() {
  static const std::vector<double> bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10,   30};
  return bounds;
}

// Whether a tool name may be a label value of its own.
bool labelable(std::string_view name) {
  // The length is in bytes, not characters: a 128-byte name passes and a 129-byte one does not. A
  // name refused here gets no slot, so its calls count in row 0, "other".
  return !name.empty() && name.size() <= BridgeMetrics::kMaxToolName && isValidUtf8(name);
}

// The method-by-outcome table is one flat array, a row of 11 outcomes for each of the 7 methods,
// 77 cells in all. ToolsCall (2) with Timeout (4) is cell 2 * 11 + 4 = 26. render computes the
// same index by hand, so the two must change together.
std::size_t cell(MCPMethod m, CallOutcome o) {
  return static_cast<std::size_t>(m) * kCallOutcomes + static_cast<std::size_t>(o);
}

}  // namespace

// The match is exact and case-sensitive, so an empty or differently spelled name falls through to
// Other. This keeps the method label to a fixed set of values.
MCPMethod mcpMethod(std::string_view method) noexcept {
  for (const auto& [m, label] : kMethodLabels) {
    if (m != MCPMethod::Other && label == method) return m;
  }
  return MCPMethod::Other;
}

std::string_view methodLabel(MCPMethod m) noexcept { return metrics::labelOf(kMethodLabels, m); }
std::string_view outcomeLabel(CallOutcome o) noexcept { return metrics::labelOf(kOutcomeLabels, o); }

// The steady clock's epoch is arbitrary, so these values only make sense compared with one
// another. The start time a scrape shows is therefore passed to serverStarted separately, in Unix
// seconds.
std::int64_t steadyNanoseconds() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

BridgeMetrics::BridgeMetrics()
    : begun_(kMCPMethods),
      ended_(kMCPMethods * kCallOutcomes),
      duration_(kMCPMethods, durationBounds()),
      toolCalls_((kToolSlots + 1) * kCallOutcomes),
      tools_(kToolSlots),
      counters_(kCells) {}

// Must be paired one to one with requestBegun, since the in-flight gauge is the difference of the
// two totals.
void BridgeMetrics::requestEnded(MCPMethod m, CallOutcome o, std::uint32_t toolSlot, std::uint64_t nanoseconds) noexcept {
  ended_.add(cell(m, o));
  duration_.observe(static_cast<std::size_t>(m), nanoseconds);
  // Row 0 is "other" and rows 1 to kToolSlots are named tools, hence the one extra row in
  // toolCalls_. Slot 3 with Timeout (4) is cell 3 * 11 + 4 = 37. For other methods toolSlot is
  // ignored.
  if (m == MCPMethod::ToolsCall) toolCalls_.add(toolSlot * kCallOutcomes + static_cast<std::size_t>(o));
}

std::uint32_t BridgeMetrics::toolSlot(std::string_view name) const noexcept { return tools_.find(name); }

void BridgeMetrics::noteToolsList(const json::Value& result) {
  if (tools_.full() || !result.isObject()) return;
  const json::Value* tools = result.find("tools");
  if (tools == nullptr || !tools->isArray()) return;
  for (const json::Value& tool : tools->asArray()) {
    // An entry that is no object, or has no string name, is passed over alone; the rest of the
    // list still counts.
    const json::Value* name = tool.isObject() ? tool.find("name") : nullptr;
    if (name == nullptr || !name->isString()) continue;
    const std::string_view text = name->asString();
    if (!labelable(text)) continue;
    if (tools_.claim(text) == 0) return;  // no slot left
  }
}

// A name that already has a slot keeps it whatever the result says, so a failing call of a known
// tool still counts under its name. The result matters only for a new name while slots are free.
std::uint32_t BridgeMetrics::toolAnswered(std::string_view name, const json::Value& result) {
  if (const std::uint32_t slot = tools_.find(name); slot != 0 || tools_.full()) return slot;
  const json::Value* flag = result.isObject() ? result.find("isError") : nullptr;
  // Only a boolean true refuses the slot; a missing isError, or one of another type, is taken as
  // success.
  if (flag != nullptr && flag->isBool() && flag->asBool()) return 0;
  return labelable(name) ? tools_.claim(name) : 0;
}

void BridgeMetrics::serverStarted(double unixSeconds) noexcept {
  startTime_.store(unixSeconds, std::memory_order_relaxed);
  outputOpen_.store(true, std::memory_order_relaxed);
  childRunning_.store(true, std::memory_order_relaxed);
}

void BridgeMetrics::noteTimeout(std::int64_t writtenAtNs) noexcept {
  // A request written at 100 is not held against the server if something was read at 100 or later,
  // even if that was another call's answer. With the last read at 80, the flag is set.
  if (lastReadNs_.load(std::memory_order_relaxed) < writtenAtNs) notAnswering_.store(true, std::memory_order_relaxed);
}

// With a probe the stored flag is ignored and the state is worked out from the clock at each call.
// Checking only the latest call is enough, because earlier ones are older still. With a quiet
// limit of 30 s and a time-out of 60 s, a last read 40 s ago and a call begun 20 s ago give false;
// once that call is 60 s old, still with no read, the result is true.
bool BridgeMetrics::notAnswering() const noexcept {
  if (quietLimitNs_ == 0) return notAnswering_.load(std::memory_order_relaxed);
  const std::int64_t now = steadyNanoseconds();
  return now - lastReadNs_.load(std::memory_order_relaxed) > quietLimitNs_ &&
         now - latestCallNs_.load(std::memory_order_relaxed) >= callTimeoutNs_;
}

// Both limits are plain integers, so setting them while other threads call notAnswering or
// noteCallBegun would be a data race.
void BridgeMetrics::useProbe(std::int64_t quietLimitNs, std::int64_t callTimeoutNs) noexcept {
  quietLimitNs_ = quietLimitNs;
  callTimeoutNs_ = callTimeoutNs;
}

void BridgeMetrics::noteRead(std::int64_t nowNs) noexcept {
  lastReadNs_.store(nowNs, std::memory_order_relaxed);
  // Loading first avoids a shared write on each read in the usual case, where the flag is already
  // clear.
  if (notAnswering_.load(std::memory_order_relaxed)) notAnswering_.store(false, std::memory_order_relaxed);
}

void BridgeMetrics::render(metrics::TextWriter& out) const {
  using metrics::Label;
  const std::string p = "mcp_http_bridge_";

  out.family(p + "mcp_requests_total", "Requests sent to the MCP server, by JSON-RPC method and outcome.", "counter");
  for (std::size_t m = 0; m < kMCPMethods; ++m) {
    for (std::size_t o = 0; o < kCallOutcomes; ++o) {
      const std::uint64_t n = ended_.value(m * kCallOutcomes + o);
      // Combinations never seen are left out, so a series first appears with its first count.
      if (n == 0) continue;
      const Label labels[] = {{"method", kMethodLabels[m].label}, {"outcome", kOutcomeLabels[o].label}};
      out.sample(p + "mcp_requests_total", labels, n);
    }
  }

  out.family(p + "mcp_request_duration_seconds",
             "Time from sending a request to the MCP server to its end (answer, time-out or failure).", "histogram");
  for (std::size_t m = 0; m < kMCPMethods; ++m) {
    const metrics::Histograms::Snapshot s = duration_.snapshot(m);
    if (s.count == 0) continue;
    const Label labels[] = {{"method", kMethodLabels[m].label}};
    out.histogram(p + "mcp_request_duration_seconds", labels, duration_.bounds(), s);
  }

  out.family(p + "mcp_requests_in_flight", "Requests sent to the MCP server and not yet ended.", "gauge");
  // Summed over all methods and outcomes: 12 begun and 9 ended show as 3.
  std::uint64_t begun = 0;
  std::uint64_t ended = 0;
  for (std::size_t m = 0; m < kMCPMethods; ++m) {
    begun += begun_.value(m);
    for (std::size_t o = 0; o < kCallOutcomes; ++o) ended += ended_.value(m * kCallOutcomes + o);
  }
  // Read apart, the two totals can cross for a moment; never show a negative count.
  out.sample(p + "mcp_requests_in_flight", {}, begun > ended ? begun - ended : 0);

  out.family(p + "tool_calls_total",
             "Tool calls by tool and outcome; is_error is a result flagged isError. Tools the MCP server has "
             "neither listed nor answered with a result count as other.",
             "counter");
  // Slot n's name is names[n - 1], and the loop runs to names.size() inclusive to cover slot 0. A
  // tool that gets its slot after this call appears by name in the next scrape.
  const std::vector<std::string_view> names = tools_.names();
  for (std::size_t slot = 0; slot <= names.size(); ++slot) {
    for (std::size_t o = 0; o < kCallOutcomes; ++o) {
      const std::uint64_t n = toolCalls_.value(slot * kCallOutcomes + o);
      if (n == 0) continue;
      const Label labels[] = {{"tool", slot == 0 ? std::string_view("other") : names[slot - 1]},
                              {"outcome", kOutcomeLabels[o].label}};
      out.sample(p + "tool_calls_total", labels, n);
    }
  }

  // Unlike the labelled families above, these are written even at zero.
  const auto counter = [&](const std::string& name, std::string_view help, Cell c) {
    out.family(name, help, "counter");
    out.sample(name, {}, counters_.value(c));
  };
  counter(p + "mcp_late_answers_total", "Answers that came after their request had ended, dropped.", kLateAnswers);
  counter(p + "mcp_unknown_answers_total", "Messages from the MCP server whose id no request waited for.",
          kUnknownAnswers);
  counter(p + "mcp_unreadable_messages_total", "Messages from the MCP server the response reader could not read.",
          kUnreadable);
  counter(p + "mcp_written_bytes_total", "Bytes written to the MCP server's standard input.", kBytesWritten);
  counter(p + "mcp_read_bytes_total", "Bytes read from the MCP server's standard output.", kBytesRead);

  out.family(p + "mcp_server_up", "1 while the MCP server runs and its output is open.", "gauge");
  out.sample(p + "mcp_server_up", {}, std::uint64_t{serverUp() ? 1U : 0U});
  out.family(p + "mcp_server_not_answering",
             "1 while the last request waited out its time-out with nothing read from the MCP server since it was "
             "sent; the next thing read clears it.",
             "gauge");
  out.sample(p + "mcp_server_not_answering", {}, std::uint64_t{notAnswering() ? 1U : 0U});
  out.family(p + "mcp_server_start_time_seconds", "When the MCP server was launched, in seconds since the epoch.",
             "gauge");
  out.sample(p + "mcp_server_start_time_seconds", {}, startTime_.load(std::memory_order_relaxed));
}

}  // namespace mcpbridge
