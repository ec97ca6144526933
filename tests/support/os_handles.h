// Small helpers of tests that work with kep::os handles.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "kep/os.h"
#include "kep/unique_handle.h"

namespace kep::test {

// Long enough never to run out on a loaded machine; waits end as soon as
// the awaited thing happens.
constexpr os::DWORD kPatienceMs = 5000;
// Preset last error that a successful call must leave alone.
constexpr os::DWORD kSentinel = 0xdeadbeef;

// "\\.\COMn", or "COMn" without the device prefix.
inline std::u16string PortName(int32_t port, bool devicePrefix = true) {
  std::u16string name = devicePrefix ? u"\\\\.\\COM" : u"COM";
  for (const char c : std::to_string(port)) name.push_back(static_cast<char16_t>(c));
  return name;
}

inline os::HANDLE OpenPort(int32_t port, os::DWORD flags = os::FILE_FLAG_OVERLAPPED,
                           os::DWORD access = os::GENERIC_READ | os::GENERIC_WRITE) {
  return os::CreateFileW(PortName(port).c_str(), access, 0, nullptr, os::OPEN_EXISTING, flags, nullptr);
}

using Handle = os::UniqueHandle;

inline Handle MakeEvent(bool manualReset, bool initialState) {
  return Handle(os::CreateEventW(nullptr, manualReset, initialState, nullptr));
}

inline bool Signalled(os::HANDLE event, os::DWORD ms = 0) {
  return os::WaitForSingleObject(event, ms) == os::WAIT_OBJECT_0;
}

// An overlapped record with its own manual-reset event.
struct Overlapped {
  Overlapped() : event(MakeEvent(true, false)) { record.hEvent = event.Get(); }
  os::OVERLAPPED record{};
  Handle event;
  bool Signalled(os::DWORD ms = 0) const { return test::Signalled(event.Get(), ms); }
};

// Runs `fill` into a value prefilled with 0x00 and into one prefilled with
// 0xFF: a member that the call leaves unwritten makes the two differ.
template <class T, class Call>
void ExpectFullyWritten(Call&& fill, const char* what) {
  T zeros;
  T ones;
  std::memset(&zeros, 0x00, sizeof zeros);
  std::memset(&ones, 0xFF, sizeof ones);
  fill(zeros);
  fill(ones);
  EXPECT_EQ(std::memcmp(&zeros, &ones, sizeof zeros), 0) << what << " leaves members unwritten";
}

}  // namespace kep::test
