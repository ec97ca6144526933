// Internal: which process holds a tty, as far as the system tells without
// opening it. The locks on a node are listed in /proc/locks with their
// owners; the exclusive mode of a tty (TIOCEXCL) is seen by no one who has
// not opened it, so for that only the processes that have the device open
// can be named, found through /proc/<pid>/fd as far as this process may look.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace kep::os::detail {

struct TtyHolder {
  pid_t pid = 0;     // 0 when the owner is not visible from here
  std::string name;  // its command name, where it can be read
};

// Process pid with its command name.
TtyHolder HolderOf(pid_t pid);

// The owner of a flock, POSIX or open-file-description lock on the node.
std::optional<TtyHolder> LockHolder(const struct stat& node);

// A process other than this one that has the device of the node open.
std::optional<TtyHolder> OtherOpener(const struct stat& node);

}  // namespace kep::os::detail
