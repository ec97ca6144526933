/*
 * Turns the command line into an Options value, or throws UsageError with a message that names the
 * trouble. ParseOptions walks the arguments and hands each value to a small parser that accepts
 * the whole text or throws. Rules that involve two options wait until the walk is over, because
 * options may come in any order. The phase names live in NameOf, which serves both parsing and
 * reporting.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace kepsoak {

namespace {

double ParseSeconds(std::string_view Text) {
  const std::string text(Text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // strtod sets errno on a range error but does not clear it, hence the reset above. Written as
  // !(value >= 0), the test turns away NaN along with negatives; *end catches a tail, as in 10s.
  if (text.empty() || *end != '\0' || errno != 0 || !(value >= 0))
    throw UsageError("--duration wants seconds, got '" + text + "'");
  return value;
}

// A count with an optional K, M or G (powers of 1024).
uint64_t ParseCount(std::string_view Name, std::string_view Text) {
  std::string text(Text);
  uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k': scale = uint64_t{1} << 10; break;
      case 'M':
      case 'm': scale = uint64_t{1} << 20; break;
      case 'G':
      case 'g': scale = uint64_t{1} << 30; break;
      default: break;
    }
    // 64K leaves 64 with a scale of 1024, giving 65536. A lone K leaves an empty text, which is
    // refused below.
    if (scale != 1) text.pop_back();
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the value, so a leading one is refused here. Dividing
  // keeps the overflow check from overflowing itself: with G the largest count accepted is
  // 17179869183.
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > UINT64_MAX / scale)
    throw UsageError(std::string(Name) + " wants a count, got '" + std::string(Text) + "'");
  return value * scale;
}

int ParseSmall(std::string_view Name, std::string_view Text, int Min, int Max) {
  const uint64_t value = ParseCount(Name, Text);
  if (value < static_cast<uint64_t>(Min) || value > static_cast<uint64_t>(Max))
    throw UsageError(std::string(Name) + " must lie between " + std::to_string(Min) + " and " +
                     std::to_string(Max));
  return static_cast<int>(value);
}

// Keeps the order given, and a name given twice runs twice. An empty name between commas is
// unknown and throws, while a single trailing comma passes.
std::vector<Phase> ParsePhases(std::string_view Text) {
  std::vector<Phase> phases;
  while (!Text.empty()) {
    const size_t comma = Text.find(',');
    const std::string_view name = Text.substr(0, comma);
    bool known = false;
    for (Phase p : {Phase::Raw, Phase::Line, Phase::Threshold, Phase::Timeout, Phase::Mixed}) {
      if (name == NameOf(p)) {
        phases.push_back(p);
        known = true;
      }
    }
    if (!known) throw UsageError("unknown phase '" + std::string(name) + "'");
    // npos + 1 is 0, so without this case the last name would be parsed again without end.
    Text = comma == std::string_view::npos ? std::string_view() : Text.substr(comma + 1);
  }
  if (phases.empty()) throw UsageError("--modes names no phase");
  return phases;
}

}  // namespace

const char* NameOf(Phase P) {
  switch (P) {
    case Phase::Raw: return "raw";
    case Phase::Line: return "line";
    case Phase::Threshold: return "threshold";
    case Phase::Timeout: return "timeout";
    case Phase::Mixed: return "mixed";
  }
  return "?";
}

const char* UsageText() {
  return "usage: kepsoak [--duration SECONDS] [--size BYTES[K|M|G]] [--ports N] [--owners N]\n"
         "               [--window BYTES] [--modes raw,line,threshold,timeout,mixed]\n"
         "               [--seed N] [--quiet]\n"
         "Runs full-duplex traffic through N pseudo-terminal pairs, one phase per\n"
         "receive mode (mixed: random mode switches), each until --duration seconds\n"
         "have passed or --size bytes have been received, whichever comes first;\n"
         "every byte is checked. Exit status 0 when nothing was lost or corrupted.\n";
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  // The default of 10 seconds looks the same as a given 10, so these flags record what was
  // actually on the command line.
  bool sizeGiven = false;
  bool durationGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (i + 1 >= argc) throw UsageError("'" + std::string(arg) + "' needs a value");
    const std::string_view value = argv[++i];
    if (arg == "--duration") {
      options.seconds = ParseSeconds(value);
      durationGiven = true;
    } else if (arg == "--size") {
      options.bytes = ParseCount(arg, value);
      sizeGiven = true;
    } else if (arg == "--ports") {
      options.ports = ParseSmall(arg, value, 1, 256);
    } else if (arg == "--owners") {
      options.owners = ParseSmall(arg, value, 1, 64);
    } else if (arg == "--window") {
      options.window = ParseCount(arg, value);
      if (options.window < (64 << 10)) throw UsageError("--window must be 64K at least");
    } else if (arg == "--modes") {
      options.phases = ParsePhases(value);
    } else if (arg == "--seed") {
      options.seed = ParseCount(arg, value);
    } else {
      throw UsageError("unknown option '" + std::string(arg) + "'");
    }
  }
  // A size alone runs until it is reached.
  if (sizeGiven && !durationGiven) options.seconds = 0;
  // Catches --size 0 on its own too, since the line above has then cleared the default time limit.
  if (options.seconds == 0 && options.bytes == 0) throw UsageError("the phases would never end");
  // 8 owners for 4 ports become 4, so that each owner is dealt at least one port.
  if (options.owners > options.ports) options.owners = options.ports;
  return options;
}

}  // namespace kepsoak
