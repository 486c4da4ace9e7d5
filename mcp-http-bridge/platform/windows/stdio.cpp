// Unbuffered standard-stream writes on Windows. Files and pipes get the bytes as they are. A
// console gets the text as UTF-16 (so "µs" shows right whatever the console's code page), with
// escape sequences turned on, since the access log colours its records on a console and fault
// records always carry a colour.
#include "mcp-http-bridge/platform/stdio.hpp"

#include <windows.h>

#include <string>

namespace mcpbridge::platform {
namespace {

// WriteConsoleW of older systems fails on very large writes.
constexpr std::size_t kConsoleChunk = 16 * 1024;

void writeFileAll(HANDLE h, std::string_view data) noexcept {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(h, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

bool writeConsoleAll(HANDLE h, DWORD mode, std::string_view data) noexcept {
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
    ::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  if (data.empty()) return true;
  std::wstring text;
  try {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, data.data(), static_cast<int>(data.size()), nullptr, 0);
    if (n <= 0) return false;
    text.resize(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, 0, data.data(), static_cast<int>(data.size()), text.data(), n);
  } catch (...) {
    return false;
  }
  const wchar_t* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    std::size_t chunk = left > kConsoleChunk ? kConsoleChunk : left;
    // Never split a surrogate pair between two calls.
    if (chunk < left && p[chunk - 1] >= 0xD800 && p[chunk - 1] <= 0xDBFF) --chunk;
    DWORD written = 0;
    if (!::WriteConsoleW(h, p, static_cast<DWORD>(chunk), &written, nullptr) || written == 0) return true;
    p += written;
    left -= written;
  }
  return true;
}

void writeAll(DWORD which, std::string_view data) noexcept {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // A text too large for one conversion still goes out, as bytes.
  if (data.size() < 0x40000000 && ::GetConsoleMode(h, &mode) && writeConsoleAll(h, mode, data)) return;
  writeFileAll(h, data);
}

}  // namespace

void writeStdout(std::string_view data) noexcept { writeAll(STD_OUTPUT_HANDLE, data); }
void writeStderr(std::string_view data) noexcept { writeAll(STD_ERROR_HANDLE, data); }

// Windows has no gathered write for consoles and pipes: the pieces go one after another (the
// logger's own records still never interleave, as it writes one record at a time).
void writeStderrParts(const std::string_view* parts, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) writeAll(STD_ERROR_HANDLE, parts[i]);
}

}  // namespace mcpbridge::platform
