/*
 * Turns errno into a BenchError, saving it before building the message can change it.
 */
#include "bench_error.h"

#include <cerrno>
#include <cstring>

namespace kepbench {

void ThrowErrno(const std::string& what) {
  const int error = errno;
  throw BenchError(what + ": " + std::strerror(error));
}

}  // namespace kepbench
