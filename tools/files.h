// Files that send reads and recv writes, closed on every path; a failing
// call raises RuntimeError naming the file and the system's reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace kepcom {

class InputFile {
 public:
  // Only regular files: their size is known and reading never blocks.
  explicit InputFile(const std::string& Path);
  uint64_t Size() const { return size_; }
  // Up to Len bytes; 0 at the end of the file.
  size_t Read(void* Buffer, size_t Len);

 private:
  std::string path_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  uint64_t size_ = 0;
};

class OutputFile {
 public:
  // "-" is stdout; anything else is created or truncated.
  explicit OutputFile(const std::string& Path);
  void Write(const void* Data, size_t Len);
  // Flushes and closes; a failure here (a full disk) is still reported.
  void Close();
  bool IsStdout() const { return isStdout_; }

 private:
  std::string path_;
  bool isStdout_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
};

}  // namespace kepcom
