// kepsoak's command line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kepsoak {

enum class Phase { Raw, Line, Threshold, Timeout, Mixed };
const char* NameOf(Phase P);

struct Options {
  double seconds = 10;  // per phase; 0: no time limit
  uint64_t bytes = 0;   // received per phase over all ports; 0: no size limit
  int ports = 4;
  int owners = 1;             // threads that own components, ports dealt out in turn
  uint64_t window = 1 << 20;  // bytes a sender may be ahead of what its receiver took
  std::vector<Phase> phases = {Phase::Raw, Phase::Line, Phase::Threshold, Phase::Timeout,
                               Phase::Mixed};
  uint64_t seed = 0;  // 0: a fresh one
  bool quiet = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises UsageError for what it cannot read.
Options ParseOptions(int argc, char** argv);
const char* UsageText();

}  // namespace kepsoak
