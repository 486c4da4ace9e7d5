// Fault recovery: the second stage of the chain. An exception that escapes the later stages or
// the handler becomes one fault record on standard error and, unless the connection broke,
// status 500 with an empty body (or the status already sent). The service keeps serving.
//
// Ordinary fault record (one write; the message and the request dump with what would act on a
// terminal escaped):
//   "\n\n" ESC[31m "2024/05/01 13:04:05 [Recovery] 2024/05/01 - 13:04:05 panic recovered:\n"
//   message "\n" stack-text ESC[0m "\n"
// A broken connection (a system error whose text holds "broken pipe" or "connection reset by
// peer") writes message "\n" request-dump instead of the "[Recovery]" part, records the fault
// as a general error on the request and sends nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "mcp-http-bridge/http/access_log.hpp"
#include "mcp-http-bridge/http/context.hpp"
#include "mcp-http-bridge/log/fault.hpp"

namespace mcpbridge::http {

// The stage; `sink` receives each whole fault record, from any thread (production: the
// logger's writeLogRecord, which keeps records whole and in order).
Handler newRecovery(LogSink sink);

// The request line and the header fields (names in canonical form, in the order received, the
// field lines of one name kept together), each ending in CR LF, with the value of every
// Authorization field replaced by "*", and characters that would act on a terminal escaped as
// in the logger. Canonical names make the rule catch "authorization" too.
std::string requestDump(const Request& request);

}  // namespace mcpbridge::http
