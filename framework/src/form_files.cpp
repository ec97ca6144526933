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

[[noreturn]] void FailWrite(const std::string& Path, const std::string& Temporary,
                            const std::string& Why) {
  std::error_code ignored;  // the temporary may not exist yet
  std::filesystem::remove(Temporary, ignored);
  throw EWriteError("Cannot write file '" + Path + "': " + Why);
}

}  // namespace

void SaveComponentToFile(const TComponent* Component, const std::string& Path) {
  const std::string text = WriteComponentToText(Component);
  // Written beside the target and renamed over it, so that a failure never
  // leaves a half-written settings file behind.
  const std::string temporary = Path + ".tmp";
  {
    FilePtr file(std::fopen(temporary.c_str(), "wb"));
    if (!file) FailWrite(Path, temporary, Reason(errno));
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
      FailWrite(Path, temporary, Reason(errno));
    if (std::fclose(file.release()) != 0) FailWrite(Path, temporary, Reason(errno));
  }
  std::error_code renamed;
  std::filesystem::rename(temporary, Path, renamed);
  if (renamed) FailWrite(Path, temporary, renamed.message());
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
