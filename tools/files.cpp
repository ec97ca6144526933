#include "files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cli.h"
#include "console.h"

namespace kepcom {

namespace {

[[noreturn]] void Fail(const std::string& Path, const char* What, int Error) {
  throw RuntimeError(Path + ": " + What + ": " + std::strerror(Error));
}

// stdout belongs to the process; closing the wrapper only flushes it.
int FlushOnly(std::FILE* Stream) { return std::fflush(Stream); }

}  // namespace

InputFile::InputFile(const std::string& Path) : path_(Path), file_(std::fopen(Path.c_str(), "rb"), std::fclose) {
  if (!file_) Fail(path_, "cannot open", errno);
  struct stat info {};
  if (fstat(fileno(file_.get()), &info) != 0) Fail(path_, "cannot read its size", errno);
  if (!S_ISREG(info.st_mode)) throw RuntimeError(path_ + ": not a regular file");
  size_ = static_cast<uint64_t>(info.st_size);
}

size_t InputFile::Read(void* Buffer, size_t Len) {
  const size_t got = std::fread(Buffer, 1, Len, file_.get());
  // A short count may just mean the end of the file, so ferror decides: with 10 bytes left and Len
  // 4096, this returns 10.
  if (got < Len && std::ferror(file_.get())) Fail(path_, "cannot read", errno);
  return got;
}

OutputFile::OutputFile(const std::string& Path)
    : path_(Path == "-" ? "stdout" : Path),
      isStdout_(Path == "-"),
      file_(isStdout_ ? stdout : std::fopen(Path.c_str(), "wb"), isStdout_ ? FlushOnly : std::fclose) {
  if (!file_) Fail(path_, "cannot create", errno);
}

void OutputFile::Write(const void* Data, size_t Len) {
  if (Len != 0 && std::fwrite(Data, 1, Len, file_.get()) != Len) Fail(path_, "cannot write", errno);
  if (!isStdout_) return;
  // What arrives on stdout is meant to be seen as it arrives.
  if (std::fflush(file_.get()) != 0) Fail(path_, "cannot write", errno);
  NoteScreenOutput(std::string_view(static_cast<const char*>(Data), Len));
}

void OutputFile::Close() {
  // Released first so that the destructor does not close the stream again; a second Close gets
  // null and does nothing.
  std::FILE* file = file_.release();
  if (file && file_.get_deleter()(file) != 0) Fail(path_, "cannot write", errno);
}

}  // namespace kepcom
