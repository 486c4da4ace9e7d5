// The access log stage and its record.
#include "mcp-http-bridge/http/access_log.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <memory>

#include "mcp-http-bridge/base/duration.hpp"
#include "mcp-http-bridge/base/text.hpp"
#include "mcp-http-bridge/http/quote.hpp"
#include "mcp-http-bridge/log/stamp.hpp"
#include "mcp-http-bridge/platform/console.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;

namespace {

// Times each request around the rest of the handler chain and writes one text record for it once
// that chain returns. The handler from newAccessLog shares one constant stage among its copies;
// accessLog takes the start time, awaits the chain and hands over to logAccess. That gathers the
// record from the context, works out the client address, passes the formatted text to the sink and
// then updates the metrics if there are any. The formatting functions append to a single string,
// so their call order is the column order.
constexpr std::string_view kRouterTag = "[ROUTER] ";
constexpr std::string_view kReset = "\x1b[0m";

// 1xx and 3xx share a colour; whatever lies outside 100 to 499, such as 500 or 0, takes the last
// one.
std::string_view statusColour(int status) noexcept {
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\x1b[90;47m";
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) noexcept {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

// Measures with characterCount, not bytes, because the "µ" of a latency takes two bytes but one
// column. Longer text is never cut, and the comparison keeps the unsigned subtraction from
// wrapping.
void pad(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t count = characterCount(text);
  if (count < width) out.append(width - count, ' ');
}

void appendRight(std::string& out, std::string_view text, std::size_t width) {
  pad(out, text, width);
  out.append(text);
}

void appendLeft(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  pad(out, text, width);
}

// Keeps only the last two digits, which lets appendAccessTime write a year in halves: 2025 becomes
// 20, then 25.
void appendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// IPv4 dotted decimal or IPv6 text, without a zone.
std::optional<asio::ip::address> parseIP(std::string_view text) {
  // The zone check comes first because make_address itself accepts an IPv6 scope such as "%eth0".
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// Every configured proxy range (0.0.0.0/0 and ::/0) holds every address, so a forwarded-address
// header is taken at its first item as soon as all its items are addresses.
std::optional<std::string_view> forwardedClient(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::optional<std::string_view> first;
  for (;;) {
    const auto comma = header.find(',');
    const std::string_view item = trimSpace(header.substr(0, comma));
    // One bad item discards the whole header, even after a good first one. An empty item, as left
    // by a trailing comma, counts as bad.
    if (!parseIP(item)) return std::nullopt;
    if (!first) first = item;
    if (comma == std::string_view::npos) return first;
    header.remove_prefix(comma + 1);
  }
}

struct AccessLogStage {
  AccessLogSettings settings;
};

// The request's access record, once the rest of the chain has run: the answer has been sent, and
// its record follows it (log/write_order.hpp). A plain function, so that the record stays out of
// the stage's coroutine frame (docs/architecture.md, "What a waiting call holds").
void logAccess(const AccessLogStage& stage, const Context& ctx, std::chrono::steady_clock::time_point start) {
  std::string path = ctx.path();
  if (!ctx.rawQuery().empty()) path.append("?").append(ctx.rawQuery());
  AccessRecord record;
  // Read before the remaining work here, so the latency covers the chain but not the building of
  // the record.
  record.latency = std::chrono::steady_clock::now() - start;
  record.end = currentSecond().local;
  const std::string client = clientAddress(ctx.peer(), ctx.header("X-Forwarded-For"), ctx.header("X-Real-IP"));
  record.clientAddress = client;
  record.status = ctx.status();
  record.method = ctx.method();
  record.path = path;
  record.errors = ctx.errors();
  stage.settings.sink(formatAccessRecord(record, stage.settings.colour));
  // Metrics receive the route rather than the path with its query, and the latency before
  // formatting rounds it.
  if (stage.settings.metrics) stage.settings.metrics->countRequest(ctx.route(), record.method, record.status, record.latency);
}

// The coroutine holds only a reference to the stage, so the handler that owns it must outlive the
// awaited call. A record is written only when the chain returns normally.
asio::awaitable<void> accessLog(const AccessLogStage& stage, Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  co_await ctx.next();
  logAccess(stage, ctx, start);
}

}  // namespace

Handler newAccessLog(AccessLogSettings settings) {
  auto stage = std::make_shared<const AccessLogStage>(AccessLogStage{std::move(settings)});
  return [stage](Context& ctx) { return accessLog(*stage, ctx); };
}

// An unset TERM does not rule colour out; only the exact value "dumb" does.
bool accessLogColourWanted() {
  const char* term = std::getenv("TERM");
  return platform::stdoutIsTerminal() && !(term != nullptr && std::string_view(term) == "dumb");
}

void appendAccessTime(std::string& out, const platform::LocalTime& t) {
  const int year = t.year;
  appendTwoDigits(out, year / 100);
  appendTwoDigits(out, year % 100);
  out.push_back('/');
  appendTwoDigits(out, t.month);
  out.push_back('/');
  appendTwoDigits(out, t.day);
  out.append(" - ");
  appendTwoDigits(out, t.hour);
  out.push_back(':');
  appendTwoDigits(out, t.minute);
  out.push_back(':');
  appendTwoDigits(out, t.second);
}

std::string formatAccessRecord(const AccessRecord& r, bool colour) {
  std::string out;
  out.reserve(128 + r.path.size());
  out.append(kRouterTag);
  appendAccessTime(out, r.end);
  out.append(" |");
  // The colour opens before the space and closes after the next one, so the background fills a
  // padded cell. The escape codes stay outside appendRight and so don't count towards its width.
  if (colour) out.append(statusColour(r.status));
  out.push_back(' ');
  appendRight(out, std::to_string(r.status), 3);
  out.push_back(' ');
  if (colour) out.append(kReset);
  out.append("| ");

  auto latency = r.latency;
  // Beyond a minute the fraction of a second is noise.
  if (latency > std::chrono::minutes(1)) latency = std::chrono::floor<std::chrono::seconds>(latency);
  std::string latencyText;
  appendDuration(latencyText, latency);
  appendRight(out, latencyText, 13);
  out.append(" | ");
  appendRight(out, r.clientAddress, 15);
  out.append(" |");
  if (colour) out.append(methodColour(r.method));
  out.push_back(' ');
  appendLeft(out, r.method, 7);
  out.push_back(' ');
  if (colour) out.append(kReset);
  out.push_back(' ');
  appendLogQuoted(out, r.path);
  out.push_back('\n');

  int position = 0;
  for (const auto& e : r.errors) {
    // Skipped kinds don't advance position, so the printed errors are numbered from 01 without
    // gaps.
    if (e.kind != RecordedError::Kind::General) continue;
    ++position;
    out.append("Error #");
    appendTwoDigits(out, position);
    out.append(": ").append(e.message).push_back('\n');
  }
  return out;
}

// The peer must parse before either header is considered: a malformed peer gives an empty result
// whatever the headers say.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor, std::string_view realIP) {
  peer = trimSpace(peer);
  // host:port, the host in brackets when it holds colons.
  std::string_view host;
  if (!peer.empty() && peer.front() == '[') {
    const auto close = peer.find(']');
    if (close == std::string_view::npos || close + 1 >= peer.size() || peer[close + 1] != ':') return {};
    host = peer.substr(1, close - 1);
  } else {
    const auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = peer.substr(0, colon);
    // Without brackets a second colon leaves the split between host and port ambiguous, so bare
    // IPv6 text is refused.
    if (host.find(':') != std::string_view::npos) return {};
  }
  const auto peerIP = parseIP(host);
  if (!peerIP) return {};

  // X-Forwarded-For wins; X-Real-IP is used only when the first is empty or has a bad item. A
  // header's address keeps its own spelling, while the peer fallback is rewritten by to_string.
  for (std::string_view header : {forwardedFor, realIP}) {
    if (auto client = forwardedClient(header)) return std::string(*client);
  }
  return peerIP->to_string();
}

}  // namespace mcpbridge::http
