// Fault recovery: the stage, the stack text and the request dump.
#include "mcp-http-bridge/http/recovery.hpp"

#include <boost/stacktrace/frame.hpp>
#include <boost/system/system_error.hpp>
#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "mcp-http-bridge/http/throw_trace.hpp"
#include "mcp-http-bridge/mcp/logger.hpp"
#include "mcp-http-bridge/mcp/platform/local_time.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

struct RecoveryStage {
  LogSink sink;
  std::mutex mu;  // one fault record at a time
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) noexcept {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string demangledName(const std::type_info* type) {
  if (type == nullptr) return "unknown type";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

struct Fault {
  std::string message;
  bool brokenConnection = false;
  std::vector<const void*> frames;
};

// Call inside a catch block.
Fault describeCurrentException() {
  Fault fault;
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    fault.message = e.what();
    const std::string text = lower(fault.message);
    fault.brokenConnection = text.find("broken pipe") != std::string::npos ||
                             text.find("connection reset by peer") != std::string::npos;
  } catch (const std::system_error& e) {
    fault.message = e.what();
    const std::string text = lower(fault.message);
    fault.brokenConnection = text.find("broken pipe") != std::string::npos ||
                             text.find("connection reset by peer") != std::string::npos;
  } catch (const std::exception& e) {
    fault.message = e.what();
  } catch (...) {
    fault.message = "exception of type " + demangledName(abi::__cxa_current_exception_type());
  }
  fault.frames = detail::framesOfCurrentException();
  // Thrown where the hook does not reach: the frames of the catch site are all there is.
  if (fault.frames.empty()) fault.frames = detail::framesHere(0);
  return fault;
}

std::string faultRecord(const Fault& fault, const Request& request) {
  const auto now = std::chrono::system_clock::now();
  std::string record = "\n\n";
  record.append(kRed);
  record.append(logStamp(now));
  if (fault.brokenConnection) {
    record.append(fault.message).append("\n");
    record.append(requestDump(request));
  } else {
    record.append("[Recovery] ");
    appendAccessTime(record, platform::localTime(now));
    record.append(" panic recovered:\n");
    record.append(fault.message).append("\n");
    record.append(stackText(fault.frames));
  }
  record.append(kReset);
  record.append("\n");
  return record;
}

asio::awaitable<void> recover(RecoveryStage& stage, Context& ctx) {
  std::optional<Fault> fault;
  try {
    co_await ctx.next();
  } catch (...) {
    fault = describeCurrentException();
  }
  if (!fault) co_return;

  const std::string record = faultRecord(*fault, ctx.request());
  {
    std::lock_guard lock(stage.mu);
    stage.sink(record);
  }
  if (fault->brokenConnection) {
    ctx.recordError(RecordedError::Kind::General, std::move(fault->message));
    ctx.abandon();
    co_return;
  }
  co_await ctx.abort(500);
}

// The lines of one source file, read once per stack text.
class SourceFiles {
 public:
  // Null when the file cannot be read.
  const std::vector<std::string>* lines(const std::string& path) {
    auto [it, inserted] = files_.try_emplace(path);
    if (inserted) {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
        it->second = std::move(lines);
      }
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::map<std::string, std::optional<std::vector<std::string>>> files_;
};

}  // namespace

namespace detail {

std::vector<const void*> framesOfCurrentException() {
  const LastThrow* last = lastThrow();
  if (last == nullptr || last->frameCount == 0) return {};
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr || last->type == nullptr || *type != *last->type) return {};
  // For class types the object itself must match: the type alone could belong to a later throw.
  const void* object = nullptr;
  try {
    throw;
  } catch (const std::exception& e) {
    object = dynamic_cast<const void*>(&e);
  } catch (...) {
  }
  if (object != nullptr && object != last->object) return {};
  return std::vector<const void*>(last->frames, last->frames + last->frameCount);
}

}  // namespace detail

Handler newRecovery(LogSink sink) {
  auto stage = std::make_shared<RecoveryStage>();
  stage->sink = std::move(sink);
  return [stage](Context& ctx) { return recover(*stage, ctx); };
}

std::string stackText(std::span<const void* const> frames) {
  std::string out;
  SourceFiles files;
  for (const void* address : frames) {
    // A return address points after the call; the call itself is one byte back.
    const boost::stacktrace::frame frame(static_cast<const char*>(address) - 1);
    const std::string file = frame.source_file();
    const std::size_t line = frame.source_line();
    char hex[2 + 2 * sizeof(void*) + 1];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
    out.append(file.empty() ? "???" : file).append(":").append(std::to_string(line));
    out.append(" (").append(hex).append(")\n");
    if (file.empty()) continue;
    const auto* lines = files.lines(file);
    if (lines == nullptr) continue;
    std::string name = frame.name();
    out.append("\t").append(name.empty() ? "???" : name).append(": ");
    if (line >= 1 && line <= lines->size()) {
      out.append(trimSpace((*lines)[line - 1]));
    } else {
      out.append("???");
    }
    out.append("\n");
  }
  return out;
}

std::string requestDump(const Request& request) {
  std::string head;
  head.append(request.method_string()).append(" ").append(request.target());
  head.append(request.version() >= 11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  for (const auto& field : request) {
    const std::string name = canonicalHeaderKey({field.name_string().data(), field.name_string().size()});
    head.append(name).append(": ").append(field.value()).append("\r\n");
  }
  // Line by line: whatever stands before a line's first ":" is its name.
  std::string dump;
  dump.reserve(head.size());
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (line.substr(0, line.find(':')) == "Authorization") {
      dump.append("Authorization: *");
    } else {
      dump.append(line);
    }
    dump.append("\r\n");
  }
  return dump;
}

}  // namespace mcpbridge::http
