// Port descriptions of the tty backend (kep::os::DescribePorts): what sysfs,
// /dev/serial, /proc/locks and the node itself tell of a tty, none of which
// opens it; and the words for a failed open that name what a user can do.
// Device links are looked for in /dev/serial, or in serial/ below the
// directory in the environment variable KEP_DEVFS (a made-up tree for tests).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "kernel.h"
#include "tty_claim.h"
#include "tty_holders.h"
#include "tty_sysfs.h"

namespace kep::os::detail {

namespace {

namespace fs = std::filesystem;

fs::path SerialLinksRoot() {
  const char* root = std::getenv("KEP_DEVFS");
  return (root != nullptr && *root != '\0' ? fs::path(root) : fs::path("/dev")) / "serial";
}

std::optional<WORD> ParseUsbId(const std::optional<std::string>& text) {
  if (!text || text->size() != 4) return std::nullopt;
  WORD id = 0;
  for (const char c : *text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    id = static_cast<WORD>(id << 4 | digit);
  }
  return id;
}

// The USB device above a tty's device: the nearest ancestor with vendor and
// product ids, within the sysfs tree.
void DescribeUsbDevice(const fs::path& device, PortDescription& description) {
  const fs::path root = fs::weakly_canonical(SysfsRoot());
  for (fs::path at = device; at.has_relative_path() && at != root; at = at.parent_path()) {
    const auto vendor = ParseUsbId(ReadAttribute(at / "idVendor"));
    const auto product = ParseUsbId(ReadAttribute(at / "idProduct"));
    if (!vendor || !product) continue;
    description.HasUsbIds = true;
    description.VendorId = *vendor;
    description.ProductId = *product;
    description.Manufacturer = ReadAttribute(at / "manufacturer").value_or("");
    description.Product = ReadAttribute(at / "product").value_or("");
    description.SerialNumber = ReadAttribute(at / "serial").value_or("");
    return;
  }
}

// The kernel's id of the hardware: the nearest modalias from the tty's device
// up ("usb:v0403p6001...", "platform:serial8250"), else a PNP device's id.
std::string HardwareIdOf(const fs::path& device) {
  const fs::path root = fs::weakly_canonical(SysfsRoot());
  for (fs::path at = device; at.has_relative_path() && at != root; at = at.parent_path())
    if (auto alias = ReadAttribute(at / "modalias")) return *alias;
  return ReadAttribute(device / "id").value_or("");
}

// What sysfs tells of the tty: driver, hardware, the USB device if any.
void DescribeFromSysfs(dev_t rdev, const std::string& path, PortDescription& description) {
  const auto tty = TtyDirectory(rdev, path);
  if (!tty) return;  // no sysfs entry: a pseudo-terminal, or no sysfs at all
  std::error_code error;
  fs::path device = fs::canonical(*tty / "device", error);
  if (error) {
    description.FriendlyName = tty->filename().string();
    return;
  }
  // Since Linux 6.5 a serial-core tty's device is the port and controller
  // of the serial-base bus, below the hardware (the pnp or platform device).
  while (fs::read_symlink(device / "subsystem", error).filename() == "serial-base" && !error)
    device = device.parent_path();
  const fs::path driver = fs::read_symlink(device / "driver", error);
  if (!error) description.Driver = driver.filename().string();
  description.HardwareId = HardwareIdOf(device);
  DescribeUsbDevice(device, description);
  description.FriendlyName = description.Product.empty() ? tty->filename().string() : description.Product;
}

// The links of udev's /dev/serial/by-id and by-path that lead to the device.
std::vector<std::string> LinksTo(dev_t rdev) {
  std::vector<std::string> links;
  for (const char* kind : {"by-id", "by-path"}) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator link(SerialLinksRoot() / kind, error), end; !error && link != end;
         link.increment(error)) {
      struct stat target {};
      if (stat(link->path().c_str(), &target) == 0 && S_ISCHR(target.st_mode) && target.st_rdev == rdev)
        found.push_back(link->path().string());
    }
    std::sort(found.begin(), found.end());
    links.insert(links.end(), found.begin(), found.end());
  }
  return links;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::to_string(gid);
  return found->gr_name;
}

// Who holds the tty: a handle of this process, or the owner of a lock on it.
std::optional<TtyHolder> Holder(const struct stat& node) {
  if (DeviceClaim::IsTaken(node.st_rdev)) return HolderOf(getpid());
  return LockHolder(node);
}

std::string InUseBy(const TtyHolder& holder) {
  if (holder.pid == 0) return "in use by another program";
  if (holder.pid == getpid()) return "in use by another handle of this process";
  return "in use by process " + std::to_string(holder.pid) + (holder.name.empty() ? "" : " (" + holder.name + ")");
}

}  // namespace

std::optional<PortDescription> DescribeNativePort(const std::string& path) {
  struct stat node {};
  if (stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return std::nullopt;
  if (HasNoUart(node.st_rdev, path)) return std::nullopt;
  PortDescription description;
  if (const auto holder = Holder(node)) {
    description.State = psBusy;
    description.HolderProcessId = static_cast<DWORD>(holder->pid);
    description.HolderName = holder->name;
  } else if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    description.State = psNoPermission;
  }
  description.Group = GroupName(node.st_gid);
  DescribeFromSysfs(node.st_rdev, path, description);
  description.Aliases = LinksTo(node.st_rdev);
  return description;
}

std::string ExplainNativeOpenError(const std::string& path, DWORD error) {
  struct stat node {};
  if (stat(path.c_str(), &node) != 0) return "";
  switch (error) {
    case ERROR_ACCESS_DENIED: {
      // A lock names its owner; an exclusive mode (TIOCEXCL) only those who
      // have the device open.
      auto holder = Holder(node);
      if (!holder) holder = OtherOpener(node);
      return holder ? InUseBy(*holder) : "";
    }
    case ERROR_PRIVILEGE_NOT_HELD:
      return "permission denied (the device belongs to group " + GroupName(node.st_gid) + ")";
    case ERROR_DEVICE_NOT_CONNECTED: return "no UART behind the device";
    default: return "";
  }
}

}  // namespace kep::os::detail
