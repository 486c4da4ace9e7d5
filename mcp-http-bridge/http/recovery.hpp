// Fault recovery: the second stage of the chain. An exception that escapes the later stages or
// the handler becomes one fault record on standard error and, unless the connection broke,
// status 500 with an empty body (or the status already sent). The service keeps serving.
//
// Ordinary fault record (one write, under the stage's own lock):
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

namespace mcpbridge::http {

// The stage; `sink` receives each whole fault record (production: platform::writeStderr).
Handler newRecovery(LogSink sink);

// For each frame, innermost first: "file:line (0xaddress)\n", then, when the source file can be
// read, "\tfunction: source line, trimmed\n" ("???" for a line the file does not have). A frame
// without source information shows "???" as its file and line 0. Function names are the
// demangled C++ names.
std::string stackText(std::span<const void* const> frames);

// The request line and the header fields (names in canonical form, in the order received, the
// field lines of one name kept together), each ending in CR LF, with the value of every
// Authorization field replaced by "*". Canonical names make the rule catch "authorization" too.
std::string requestDump(const Request& request);

}  // namespace mcpbridge::http
