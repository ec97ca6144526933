// Failures of the benchmark's own machinery (not of the code under test).
#pragma once

#include <stdexcept>
#include <string>

namespace kepbench {

class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises BenchError with what failed and errno's text; call right after the
// failing call, before anything can change errno.
[[noreturn]] void ThrowErrno(const std::string& what);

}  // namespace kepbench
