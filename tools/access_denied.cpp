/*
 * Explains a refused open by testing access to the node afresh, then looking up its group.
 */
#include "access_denied.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kepcom {

std::string DeniedReason(const std::string& Path) {
  // errno is read last, once access has failed and set it.
  if (Path.empty() || access(Path.c_str(), R_OK | W_OK) == 0 || errno != EACCES)
    return "in use by another program";
  struct stat node {};
  std::string owner;
  if (stat(Path.c_str(), &node) == 0) {
    // A group without an entry leaves owner empty.
    if (const struct group* entry = getgrgid(node.st_gid)) owner = entry->gr_name;
  }
  // Joining root is no advice to give.
  if (owner.empty() || owner == "root") return "permission denied";
  return "permission denied: the device belongs to group '" + owner + "' (join it with 'sudo usermod -aG " + owner +
         " $USER' and log in again)";
}

}  // namespace kepcom
