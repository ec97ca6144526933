/*
 * Turns the command line into an Options value and answers which parts of a measurement were
 * picked. ParseOptions walks the arguments once from left to right and writes each value straight
 * into the caller's Options, so a later option overrides an earlier one. The helpers check
 * numbers, measurement lists and side names, and throw BenchError with a text for the user. A
 * failure can therefore leave the Options half filled, and the caller must not go on with it.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <limits>

#include "bench_error.h"

namespace kepbench {

namespace {

// The defaults, the --quick figures and the part names are written out by hand here. They must
// change together with Options, kParts and the --quick branch of ParseOptions.
constexpr const char* kHelp = R"(usage: kepbench [options]

Measures the kepcomport component over pseudo-terminal pairs against a
reference loop written directly on the descriptors (poll, read, write), in
the same run, and prints one table (figure, reference, ratio, target).

  --quick              short run: 32 MiB bulk, 200000 lines, 2000 round trips,
                       2 s idle, 50 bursts, one run each
  --only LIST          comma-separated measurements to run, of:
                       send, receive, lines, latency, idle, scale, timeout,
                       handover (the machine's cost of waking a thread);
                       or parts of them: send:tx, send:8192, receive:raw,
                       receive:threshold, receive:timeout, latency:1, latency:64
  --side SIDE          both (default), component or reference: run one side
                       alone, e.g. under a profiler
  --repeat N           runs of the send, receive, line and latency
                       measurements, each the reference loop and then the
                       component; figures are the runs' medians, ratios the
                       median of each run's own ratio (default 5, --quick 1)
  --json PATH          also write the results as JSON to PATH
  --bulk-mib N         bulk send and receive size in MiB (default 256)
  --tx-buffer BYTES    TxBuffer of the main bulk send (default 1048576);
                       the default TxBuffer 8192 is measured as well
  --lines N            lines of the line receive (default 1000000)
  --line-length N      bytes per line, CR LF included (default 40)
  --trips N            round trips per latency figure (default 20000)
  --idle-seconds N     length of the idle measurement (default 10)
  --ports N            ports open at once in the scale measurement (default 256)
  --bursts N           bursts of the timeout precision measurement (default 200)
  --rx-timeout MS      RxTimeout of the timeout measurements (default 20)
  --threshold N        RxThresholdAmount of the threshold receive (default 4096)
  --cpus CPUS          where the sides run: auto (default: the far end on
                       the third-last CPU this process may use, this process
                       on the last two), none, or FAR,LIB1,LIB2
  --help               this text
)";

// Accepts plain decimal digits only. from_chars takes no leading space or plus sign, and no minus
// sign for an unsigned type.
uint64_t Number(const std::string& option, const char* text, uint64_t low, uint64_t high) {
  uint64_t value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [rest, error] = std::from_chars(text, end, value);
  // An empty text or a value beyond 64 bits sets `error`; trailing characters, as in "10x", leave
  // `rest` before `end`. Both limits are themselves allowed.
  if (error != std::errc() || rest != end || value < low || value > high)
    throw BenchError(option + " takes a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'");
  return value;
}

uint32_t Number32(const std::string& option, const char* text, uint32_t low, uint32_t high) {
  // The cast loses nothing, since `high` is itself a 32-bit value.
  return static_cast<uint32_t>(Number(option, text, low, high));
}

// Maps each measurement to the parts picked, where an empty set means all of it: "send:tx,latency"
// gives send with {tx} and latency with {}.
std::map<std::string, std::set<std::string>> MeasurementList(const std::string& list) {
  std::map<std::string, std::set<std::string>> picked;
  // A measurement named whole after a part of it (or before) runs whole.
  std::set<std::string> whole;
  size_t start = 0;
  // With `<=`, an empty list and the empty item after a trailing comma still reach the name check
  // and are refused. An empty result would otherwise mean that everything runs.
  while (start <= list.size()) {
    // Without a further comma, find returns npos and min makes it the list's end. `start` then
    // becomes size + 1, which ends the loop.
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, comma - start);
    const size_t colon = item.find(':');
    // Without a colon, the count is npos and the whole item is the name.
    const std::string name = item.substr(0, colon);
    if (std::find(kMeasurements.begin(), kMeasurements.end(), name) == kMeasurements.end())
      throw BenchError("--only: unknown measurement '" + name +
                       "' (send, receive, lines, latency, idle, scale, timeout, handover)");
    if (colon == std::string::npos) {
      whole.insert(name);
      // The subscript alone creates the entry, which Options::Runs looks for.
      picked[name];
    } else {
      const std::string part = item.substr(colon + 1);
      const auto parts = kParts.find(name);
      if (parts == kParts.end() ||
          std::find(parts->second.begin(), parts->second.end(), part) == parts->second.end())
        throw BenchError("--only: '" + name + "' has no part '" + part + "' (see --help)");
      picked[name].insert(part);
    }
    start = comma + 1;
  }
  // Done after the loop so that order does not matter: "send,send:tx" and "send:tx,send" both run
  // send whole.
  for (const std::string& name : whole) picked[name].clear();
  return picked;
}

Side SideNamed(const std::string& name) {
  if (name == "both") return Side::Both;
  if (name == "component") return Side::Component;
  if (name == "reference") return Side::Reference;
  throw BenchError("--side takes both, component or reference, not '" + name + "'");
}

}  // namespace

// With "send:tx" picked, tx of send runs, 8192 of send does not, and neither does a part of
// another measurement. With "send" picked, both of its parts run.
bool Options::RunsPart(const std::string& measurement, const std::string& part) const {
  if (only.empty()) return true;
  const auto picked = only.find(measurement);
  return picked != only.end() && (picked->second.empty() || picked->second.count(part) != 0);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  // Appends to `command`, so the caller passes a fresh Options. It is complete before parsing
  // starts and includes the program's name.
  for (int i = 0; i < argc; ++i) options.command += (i == 0 ? "" : " ") + std::string(argv[i]);
  // The largest signed 32-bit value, although the constant is unsigned; it bounds --tx-buffer.
  constexpr uint32_t kMax32 = std::numeric_limits<int32_t>::max();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::cout << kHelp;
      return false;
    }
    if (option == "--quick") {
      options.bulkBytes = 32ull << 20;
      options.lines = 200'000;
      options.trips = 2'000;
      options.warmupTrips = 100;
      options.idleSeconds = 2;
      options.bursts = 50;
      options.repeat = 1;
      continue;
    }
    // From here on an option needs a value. An unknown name in last place also ends up here, which
    // is why the message names both causes.
    if (i + 1 >= argc) throw BenchError("unknown option or missing value: " + option);
    // Steps over the value, so that the loop's own increment reaches the next option. The limit of
    // 2047 for --bulk-mib keeps the size at 2146435072 bytes, just below 2 GiB.
    const char* value = argv[++i];
    if (option == "--only")
      options.only = MeasurementList(value);
    else if (option == "--side")
      options.side = SideNamed(value);
    else if (option == "--repeat")
      options.repeat = Number32(option, value, 1, 100);
    else if (option == "--json")
      options.jsonPath = value;
    else if (option == "--bulk-mib")
      options.bulkBytes = Number(option, value, 1, 2047) << 20;
    else if (option == "--tx-buffer")
      options.txBuffer = Number32(option, value, 1, kMax32);
    else if (option == "--lines")
      options.lines = Number32(option, value, 1, 100'000'000);
    else if (option == "--line-length")
      options.lineLength = Number32(option, value, 12, 4096);
    else if (option == "--trips")
      options.trips = Number32(option, value, 1, 1'000'000);
    else if (option == "--idle-seconds")
      options.idleSeconds = Number32(option, value, 1, 3600);
    else if (option == "--ports")
      options.ports = Number32(option, value, 1, 4096);
    else if (option == "--bursts")
      options.bursts = Number32(option, value, 1, 100'000);
    else if (option == "--rx-timeout")
      options.rxTimeoutMs = Number32(option, value, 1, 10'000);
    else if (option == "--threshold")
      options.threshold = Number32(option, value, 1, 1 << 24);
    else if (option == "--cpus")
      options.cpus = value;
    else
      throw BenchError("unknown option: " + option + " (see --help)");
  }
  return true;
}

}  // namespace kepbench
