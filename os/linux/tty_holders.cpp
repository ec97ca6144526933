#include "tty_holders.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kep::os::detail {

namespace {

namespace fs = std::filesystem;

std::string CommandName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// "00:1a:5": the file system's device (major and minor in hex) and the inode.
bool NamesNode(const std::string& field, const struct stat& node) {
  unsigned int fsMajor = 0, fsMinor = 0;
  unsigned long long inode = 0;
  char end = 0;
  if (std::sscanf(field.c_str(), "%x:%x:%llu%c", &fsMajor, &fsMinor, &inode, &end) != 3) return false;
  return fsMajor == major(node.st_dev) && fsMinor == minor(node.st_dev) && inode == node.st_ino;
}

}  // namespace

TtyHolder HolderOf(pid_t pid) { return pid > 0 ? TtyHolder{pid, CommandName(pid)} : TtyHolder{}; }

std::optional<TtyHolder> LockHolder(const struct stat& node) {
  // "1: FLOCK  ADVISORY  WRITE 4711 00:1a:5 0 EOF"; a waiter's line has "->"
  // after the number, and open-file-description locks have the pid -1.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() < 6 || fields[1] == "->") continue;
    if (fields[1] != "FLOCK" && fields[1] != "POSIX" && fields[1] != "OFDLCK") continue;
    if (!NamesNode(fields[5], node)) continue;
    try {
      return HolderOf(static_cast<pid_t>(std::stol(fields[4])));
    } catch (const std::exception&) {
      return TtyHolder{};
    }
  }
  return std::nullopt;
}

std::optional<TtyHolder> OtherOpener(const struct stat& node) {
  const std::string self = std::to_string(getpid());
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
    const std::string pid = process->path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;  // another user's process, or one that just ended
    for (fs::directory_iterator fd(process->path() / "fd", unreadable), last; !unreadable && fd != last;
         fd.increment(unreadable)) {
      // Only links to device nodes are looked at, so no stat can wait on a
      // file system that hangs.
      std::error_code gone;
      const fs::path target = fs::read_symlink(fd->path(), gone);
      if (gone || !target.string().starts_with("/dev/")) continue;
      struct stat opened {};
      if (stat(fd->path().c_str(), &opened) == 0 && S_ISCHR(opened.st_mode) && opened.st_rdev == node.st_rdev)
        return HolderOf(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return std::nullopt;
}

}  // namespace kep::os::detail
