// Form files: a component's form text stored in a file of its own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "kep/forms.h"

namespace kep {

namespace {

// Closes on the paths that have failed already or only read, where the
// result of fclose has nothing to add; a save checks its own fclose.
struct FileCloser {
  void operator()(std::FILE* File) const { (void)std::fclose(File); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string Reason(int Error) { return std::strerror(Error); }

[[noreturn]] void FailWrite(const std::string& Path, const std::string& Why) {
  throw EWriteError("Cannot write file '" + Path + "': " + Why);
}

// Writes Text into the file Name, created or truncated: 0, or the error of
// the call that failed. Opened tells whether the file could be opened.
int WriteWhole(const std::string& Name, const std::string& Text, bool& Opened) {
  FilePtr file(std::fopen(Name.c_str(), "wb"));
  Opened = file != nullptr;
  if (!file) return errno;
  if (std::fwrite(Text.data(), 1, Text.size(), file.get()) != Text.size()) return errno;
  if (std::fclose(file.release()) != 0) return errno;
  return 0;
}

}  // namespace

void SaveComponentToFile(const TComponent* Component, const std::string& Path) {
  const std::string text = WriteComponentToText(Component);
  // Written beside the target and renamed over it, so that a failure never
  // leaves a half-written settings file behind.
  const std::string temporary = Path + ".tmp";
  bool opened = false;
  if (const int error = WriteWhole(temporary, text, opened); error != 0) {
    if (opened) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      FailWrite(Path, Reason(error));
    }
    // Where no file can be made beside the target (a directory that is not
    // writable, /proc), the target itself is written, and its own error is
    // the one to report.
    if (const int targetError = WriteWhole(Path, text, opened); targetError != 0)
      FailWrite(Path, Reason(targetError));
    return;
  }
  std::error_code renamed;
  std::filesystem::rename(temporary, Path, renamed);
  if (renamed) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    FailWrite(Path, renamed.message());
  }
}

void LoadComponentFromFile(TComponent* Component, const std::string& Path) {
  FilePtr file(std::fopen(Path.c_str(), "rb"));
  if (!file) throw EReadError("Cannot open file '" + Path + "': " + Reason(errno));
  // One byte more than allowed tells an overlong file from one of exactly the
  // limit, also for files whose size the system does not know in advance.
  std::string text(kMaxFormText + 1, '\0');
  const size_t read = std::fread(text.data(), 1, text.size(), file.get());
  if (std::ferror(file.get())) throw EReadError("Cannot read file '" + Path + "': " + Reason(errno));
  if (read > kMaxFormText)
    throw EReadError(Path + ": larger than " + std::to_string(kMaxFormText) + " bytes");
  text.resize(read);
  try {
    ReadComponentFromText(Component, text);
  } catch (const EReadError& error) {
    throw EReadError(Path + ": " + error.what());
  }
}

}  // namespace kep
