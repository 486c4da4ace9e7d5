// Terminal detection on Windows: a console, or the pty pipe of a Cygwin or MSYS terminal emulator
// (mintty and the like), whose name is \{cygwin,msys}-<hex>-pty<N>-{from,to}-master.
#include "mcp-http-bridge/platform/console.hpp"

#include <windows.h>

#include <string_view>
#include <vector>

namespace mcpbridge::platform {
namespace {

bool isCygwinPtyPipe(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_PIPE) return false;
  // FILE_NAME_INFO: a DWORD length followed by the name's UTF-16 characters.
  std::vector<unsigned char> buf(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(WCHAR));
  if (!::GetFileInformationByHandleEx(h, FileNameInfo, buf.data(), static_cast<DWORD>(buf.size()))) return false;
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buf.data());
  const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(WCHAR));
  std::wstring_view rest;
  if (name.starts_with(L"\\cygwin-")) {
    rest = name.substr(8);
  } else if (name.starts_with(L"\\msys-")) {
    rest = name.substr(6);
  } else {
    return false;
  }
  const auto pty = rest.find(L"-pty");
  if (pty == std::wstring_view::npos || pty == 0) return false;
  return rest.ends_with(L"-from-master") || rest.ends_with(L"-to-master");
}

}  // namespace

bool stdoutIsTerminal() {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) return true;
  return isCygwinPtyPipe(h);
}

}  // namespace mcpbridge::platform
