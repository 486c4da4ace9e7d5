// The existence check, over GetFileAttributesW.
#include "mcp-http-bridge/platform/file_status.hpp"

#include <windows.h>

#include <string>

namespace mcpbridge::platform {

// Turns the UTF-8 path into UTF-16 and asks Windows for its attributes; a directory counts as
// existing just as a file does.
PathState queryPath(const std::string& path) {
  std::wstring wide;
  if (!path.empty()) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (n <= 0) return PathState::Unknown;
    wide.resize(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
  }
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return PathState::Exists;
  const DWORD err = ::GetLastError();
  // These two codes alone mean absence; another failure, such as a denied access, gives Unknown.
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? PathState::NotFound : PathState::Unknown;
}

}  // namespace mcpbridge::platform
