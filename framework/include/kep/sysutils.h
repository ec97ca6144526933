// Exceptions, string conversions and the platform identifier.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "kep/export.h"

namespace kep {

// Base of every exception the framework and the component raise. The text is
// kept as UTF-16 (Message) and offered as UTF-8 through what().
class KEP_API Exception : public std::exception {
 public:
  explicit Exception(std::u16string message);
  explicit Exception(std::string_view utf8Message);
  const std::u16string& Message() const noexcept { return message_; }
  void SetMessage(std::u16string message);
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  std::u16string message_;
  std::string utf8_;
};

// For a catch (...) block: calls Handle with the exception being handled as an
// Exception. A thrown object of another type comes wrapped in an Exception
// that keeps its text (what() of a std::exception), so that a handler that
// takes an Exception sees everything and nothing has to unwind past the
// place that caught it.
template <class Handler>
void HandleCurrentException(Handler&& Handle) {
  try {
    throw;
  } catch (Exception& e) {
    Handle(e);
  } catch (const std::exception& e) {
    Exception wrapped{std::string_view(e.what())};
    Handle(wrapped);
  } catch (...) {
    Exception wrapped{std::u16string(u"Unknown exception")};
    Handle(wrapped);
  }
}

class KEP_API EOutOfMemory : public Exception {
 public:
  using Exception::Exception;
};

// A system resource (a window, a timer) could not be had.
class KEP_API EOutOfResources : public EOutOfMemory {
 public:
  using EOutOfMemory::EOutOfMemory;
};

class KEP_API EListError : public Exception {
 public:
  using Exception::Exception;
};

class KEP_API EStringListError : public Exception {
 public:
  using Exception::Exception;
};

// UTF-8 <-> UTF-16. Invalid sequences become U+FFFD.
KEP_API std::string ToUtf8(std::u16string_view text);
KEP_API std::u16string FromUtf8(std::string_view text);
KEP_API std::u16string IntToStr(int64_t value);

// The platform identifier (VER_PLATFORM_WIN32_NT = 2 unless a test sets another).
extern int32_t Win32Platform;

}  // namespace kep
