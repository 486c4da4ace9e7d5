// Fault descriptions, stack text and the fault boundary of every task.
#include "mcp-http-bridge/log/fault.hpp"

#include <boost/stacktrace/frame.hpp>
#include <boost/system/system_error.hpp>
#include <cxxabi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <typeinfo>

#include "mcp-http-bridge/base/text.hpp"
#include "mcp-http-bridge/log/logger.hpp"
#include "mcp-http-bridge/platform/throw_trace.hpp"

namespace mcpbridge {

namespace {

std::string demangledName(const std::type_info* type) {
  if (type == nullptr) return "unknown type";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// The frames recorded when the exception being handled was thrown, or an empty list when they
// are not known (thrown where the hook does not reach, or another exception was thrown on this
// thread since). Call from inside a catch block.
std::vector<const void*> framesOfCurrentException() {
  const detail::LastThrow* last = detail::lastThrow();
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

// One line, whatever the message holds.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Fault describeCurrentException() {
  Fault fault;
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    fault.message = e.what();
    fault.systemError = true;
  } catch (const std::system_error& e) {
    fault.message = e.what();
    fault.systemError = true;
  } catch (const std::exception& e) {
    fault.message = e.what();
  } catch (...) {
    fault.message = "exception of type " + demangledName(abi::__cxa_current_exception_type());
  }
  fault.frames = framesOfCurrentException();
  // Thrown where the hook does not reach: the frames of the catch site are all there is.
  if (fault.frames.empty()) fault.frames = detail::framesHere(0);
  return fault;
}

Fault describeException(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (...) {
    return describeCurrentException();
  }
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

std::function<void(std::exception_ptr)> logTaskFault(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    logLine(what + " ended by a fault: " + oneLine(describeException(std::move(e)).message));
  };
}

std::function<void(std::exception_ptr)> endProcessOnFault(std::string what, std::function<void()> stop) {
  return [what = std::move(what), stop = std::move(stop)](std::exception_ptr e) {
    if (!e) return;
    const Fault fault = describeException(std::move(e));
    logLine(what + " failed: " + fault.message + "\n" + stackText(fault.frames));
    if (stop) stop();
    exitWithFailure();
  };
}

void exitWithFailure() {
  flushLog();
  std::_Exit(1);
}

}  // namespace mcpbridge
