// Enumeration in a machine with UARTs at ttyS0 and ttyS1 and device nodes
// without one at ttyS2 and ttyS3.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kep/classes.h"
#include "uKepComport.h"

namespace kep::uart {
namespace {

std::vector<std::u16string> Listed(void (*Enumerate)(TStrings*)) {
  TStringList list;
  Enumerate(&list);
  std::vector<std::u16string> ports;
  for (int32_t i = 0; i < list.Count(); ++i) ports.push_back(list.Strings(i));
  return ports;
}

TEST(Enumeration, ListsTheUartsAndSkipsNodesWithoutOne) {
  for (auto* enumerate : {&KepEnumPorts, &KepEnumAccessiblePorts}) {
    EXPECT_EQ(Listed(enumerate), (std::vector<std::u16string>{u"1", u"2"}));
  }
}

}  // namespace
}  // namespace kep::uart
