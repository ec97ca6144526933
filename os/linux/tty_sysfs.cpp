#include "tty_sysfs.h"

#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>

namespace kep::os::detail {

namespace fs = std::filesystem;

fs::path SysfsRoot() {
  const char* root = std::getenv("KEP_SYSFS");
  return root != nullptr && *root != '\0' ? fs::path(root) : fs::path("/sys");
}

std::optional<fs::path> TtyDirectory(dev_t rdev, const std::string& nodePath) {
  const fs::path root = SysfsRoot();
  std::error_code error;
  const std::string number = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
  fs::path directory = fs::canonical(root / "dev" / "char" / number, error);
  if (!error) return directory;
  // A node reached through a symbolic link (/dev/serial/by-id/...) has the
  // tty's own name at the end of the link.
  const fs::path node = fs::canonical(nodePath, error);
  if (error) return std::nullopt;
  directory = fs::canonical(root / "class" / "tty" / node.filename(), error);
  if (error) return std::nullopt;
  return directory;
}

bool HasNoUart(dev_t rdev, const std::string& nodePath) {
  const auto directory = TtyDirectory(rdev, nodePath);
  if (!directory) return false;
  // Only serial-core ports have a type; other ttys are what they say.
  return ReadAttribute(*directory / "type") == "0";
}

std::optional<std::string> ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace kep::os::detail
