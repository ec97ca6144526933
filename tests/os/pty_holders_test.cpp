// Who holds a tty, found without opening it: the owner of a lock from
// /proc/locks, and, for an exclusive mode that only an open would meet, the
// processes that have the device open; and the words a failed open gets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "fake_system.h"
#include "kernel.h"
#include "pty_pair.h"
#include "tty_holders.h"

namespace kep::os::detail {
namespace {

struct stat NodeOf(const std::string& path) {
  struct stat node {};
  EXPECT_EQ(stat(path.c_str(), &node), 0) << path;
  return node;
}

TEST(TtyHolders, ALockNamesItsOwner) {
  test::PtyPair pty;
  const test::ForeignHolder holder(pty.SlavePath(), true, "kep-locker");
  const auto owner = LockHolder(NodeOf(pty.SlavePath()));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, holder.Pid());
  EXPECT_EQ(owner->name, "kep-locker");
}

TEST(TtyHolders, AnOpenWithoutALockIsFoundAmongTheOpeners) {
  test::PtyPair pty, other;
  const test::ForeignHolder holder(pty.SlavePath(), false, "kep-opener");
  const struct stat node = NodeOf(pty.SlavePath());
  EXPECT_FALSE(LockHolder(node).has_value());
  const auto opener = OtherOpener(node);
  ASSERT_TRUE(opener.has_value());
  EXPECT_EQ(opener->pid, holder.Pid());
  // What an open refused by that process's exclusive mode (EBUSY) says.
  EXPECT_EQ(ExplainNativeOpenError(pty.SlavePath(), ERROR_ACCESS_DENIED),
            "in use by process " + std::to_string(holder.Pid()) + " (kep-opener)");
  // This process's own descriptors (the pair keeps the slave open) do not count.
  EXPECT_FALSE(OtherOpener(NodeOf(other.SlavePath())).has_value());
}

}  // namespace
}  // namespace kep::os::detail
