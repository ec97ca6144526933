// How a fuzz target reports a broken property: a message and an abort, which
// libFuzzer records as a crash together with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kepfuzz {

[[noreturn]] inline void Broken(const char* What) {
  std::fprintf(stderr, "property broken: %s\n", What);
  std::abort();
}

inline void Require(bool Holds, const char* What) {
  if (!Holds) Broken(What);
}

}  // namespace kepfuzz
