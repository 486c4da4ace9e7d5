// The access log: the first stage of the chain. It times the request and, once the rest of the
// chain has finished and the answer has been sent, writes one record (log/write_order.hpp says
// why after):
//
//   [ROUTER] 2024/05/01 - 13:04:05 | 200 |    1.523712ms |       127.0.0.1 | GET      "/health"
//
// followed by one "Error #01: ..." line per general error recorded against the request.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "mcp-http-bridge/http/context.hpp"
#include "mcp-http-bridge/http/http_metrics.hpp"
#include "mcp-http-bridge/platform/local_time.hpp"

namespace mcpbridge::http {

// Receives one whole record per call; production passes the logger's writeAccessRecord, which
// writes it on standard output in order with the other records.
using LogSink = std::function<void(std::string_view)>;

struct AccessLogSettings {
  LogSink sink;
  bool colour = false;  // status and method colours
  // Counts each request it records, with the same status and latency; null counts nothing.
  HTTPMetrics* metrics = nullptr;
};

// The stage. Settings are fixed from here on.
Handler newAccessLog(AccessLogSettings settings);

// The colour decision, made once when the chain is built: standard output is a terminal and
// TERM is not "dumb".
bool accessLogColourWanted();

// One record's content.
struct AccessRecord {
  platform::LocalTime end;
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view clientAddress;
  std::string_view method;
  std::string_view path;      // the path shown: path, then "?" and the raw query when there is one
  std::span<const RecordedError> errors;  // binding errors are left out
};

// The whole record, line feeds included. Widths are counted in characters, not bytes.
std::string formatAccessRecord(const AccessRecord& record, bool colour);

// "2024/05/01 - 13:04:05", the access log's time; the fault record uses it too.
void appendAccessTime(std::string& out, const platform::LocalTime& t);

// The client address: the first item of X-Forwarded-For, else of X-Real-IP, when every item of
// that header is an IP address; otherwise the peer's IP address. Empty when the peer address
// ("host:port") cannot be split or its host is not an IP address.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor, std::string_view realIP);

}  // namespace mcpbridge::http
