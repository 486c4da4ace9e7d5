// The existence check, over GetFileAttributesW, and a small file read whole.
#include "mcp-http-bridge/platform/file_status.hpp"

#include <windows.h>

#include <string>

#include "mcp-http-bridge/platform/os_error.hpp"

namespace mcpbridge::platform {

namespace {

// The path in UTF-16; false when it is not UTF-8.
bool widePath(const std::string& path, std::wstring& wide) {
  // MultiByteToWideChar fails on a length of zero, so an empty path succeeds here and leaves
  // `wide` as it was.
  if (path.empty()) return true;
  // The first call only measures. Given an explicit length it counts no terminating null: "a.txt"
  // yields 5.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) return false;
  wide.resize(static_cast<std::size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
  return true;
}

}  // namespace

PathState queryPath(const std::string& path) {
  std::wstring wide;
  if (!widePath(path, wide)) return PathState::Unknown;
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return PathState::Exists;
  const DWORD err = ::GetLastError();
  // Only these two codes prove absence; any other failure, such as denied access, leaves the
  // answer open.
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? PathState::NotFound : PathState::Unknown;
}

Expected<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  std::wstring wide;
  if (!widePath(path, wide)) return Error(detail::systemErrorText(ERROR_NO_UNICODE_TRANSLATION));
  // Sharing all three modes lets the open succeed while another process holds the file for writing
  // or deletion.
  HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error(detail::systemErrorText(::GetLastError()));
  std::string content;
  char chunk[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
      // Taken before CloseHandle, which may overwrite the thread's last error.
      const DWORD err = ::GetLastError();
      ::CloseHandle(file);
      return Error(detail::systemErrorText(err));
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    // Checked before appending, so `content` never outgrows `limit`. With a limit of 4096, a
    // 4096-byte file passes and a 4097-byte one fails on the second read.
    if (content.size() + n > limit) {
      ::CloseHandle(file);
      return Error("larger than " + std::to_string(limit) + " bytes");
    }
    content.append(chunk, n);
  }
  ::CloseHandle(file);
  return content;
}

}  // namespace mcpbridge::platform
