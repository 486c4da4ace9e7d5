// What a fault was (an exception's message and the stack where it was thrown), its stack text,
// and the completion handlers that make sure no task ends by a fault without a word.
#pragma once

#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mcpbridge {

struct Fault {
  std::string message;               // what(), or "exception of type <name>"
  bool systemError = false;          // a boost::system or std::system_error
  std::vector<const void*> frames;   // return addresses where it was thrown, innermost first
};

// Call inside a catch block. The frames are those of the throw point when the throw hook saw it,
// else those of the caller.
Fault describeCurrentException();
Fault describeException(std::exception_ptr e);

// For each frame, innermost first: "file:line (0xaddress)\n", then, when the source file can be
// read, "\tfunction: source line, trimmed\n" ("???" for a line the file does not have). A frame
// without source information shows "???" as its file and line 0. Function names are the
// demangled C++ names.
std::string stackText(std::span<const void* const> frames);

// A completion handler for co_spawn for a task that serves one connection or one call: its fault
// is logged as the one line "<what> ended by a fault: <message>" and goes no further.
std::function<void(std::exception_ptr)> logTaskFault(std::string what);

// A completion handler for co_spawn for a task the service cannot work without (the response
// reader, the line writer, start-up): its fault is logged with its stack text as
// "<what> failed: <message>", then `stop` runs (it stops the MCP server) and the process ends
// with status 1.
std::function<void(std::exception_ptr)> endProcessOnFault(std::string what, std::function<void()> stop);

// Writes every pending log record and ends the process with status 1 at once: the I/O threads
// must not run on while static objects are destroyed.
[[noreturn]] void exitWithFailure();

}  // namespace mcpbridge
