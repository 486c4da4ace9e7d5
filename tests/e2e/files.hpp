// Files for the end-to-end tests: a private temporary directory and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mcpbridge::e2e {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as text.
  std::string file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, std::string_view bytes);
// The whole file; empty when it does not exist.
std::string readFile(const std::filesystem::path& path);

}  // namespace mcpbridge::e2e
