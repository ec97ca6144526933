/*
 * Gathers figures and failures, merges repeated runs into medians, and writes the outcome as a
 * text table or as JSON. Reports of single runs are folded into one by AddMediansOf; both writers
 * then read the stored figures and work out ratio and verdict through Figure::Ratio and
 * Figure::Met, so the two outputs agree. A number that could not be had travels as an empty
 * optional and ends as "-" in the table and null in the JSON.
 */
#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "bench_error.h"

namespace kepbench {

namespace {

// Three significant digits or so, whatever the magnitude.
std::string Number(double value) {
  const double magnitude = std::fabs(value);
  // Fewer decimals for larger numbers: 123.4 gives "123", 12.34 gives "12.3", 1.234 gives "1.23"
  // and 0.1234 gives "0.123". The choice is made before rounding, so 99.96 comes out as "100.0".
  const int decimals = magnitude >= 100 || value == 0 ? 0 : magnitude >= 10 ? 1 : magnitude >= 1 ? 2 : 3;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Optional(const std::optional<double>& value) { return value ? Number(*value) : "-"; }

std::string RangeText(const Figure& figure) {
  if (!figure.lowestRatio || !figure.highestRatio) return "";
  return Number(*figure.lowestRatio) + "-" + Number(*figure.highestRatio);
}

// The middle value; the mean of the two middle ones for an even count.
std::optional<double> Median(std::vector<double> values) {
  // Without this check an empty list would count as even and index before its first element. For
  // 4, 1, 3, 2 the sorted middle pair is 2 and 3, giving 2.5.
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string TargetText(const Target& target) {
  char text[32];
  switch (target.kind) {
    case Target::None:
      return "";
    case Target::RatioAtLeast:
      std::snprintf(text, sizeof text, ">=%.2fx", target.bound);
      return text;
    case Target::RatioAtMost:
      std::snprintf(text, sizeof text, "<=%.2fx", target.bound);
      return text;
    case Target::AtMost:
      return "<=" + Number(target.bound);
  }
  return "";
}

// These names go into the JSON file, so changing one changes what its readers must look for.
const char* TargetKindName(Target::Kind kind) {
  switch (kind) {
    case Target::None:
      return "none";
    case Target::RatioAtLeast:
      return "ratio_at_least";
    case Target::RatioAtMost:
      return "ratio_at_most";
    case Target::AtMost:
      return "at_most";
  }
  return "none";
}

std::string JsonString(const std::string& text) {
  std::ostringstream out;
  out << '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out << "\\u" << std::hex << std::setw(4) << std::setfill('0') << int{c} << std::dec;
        else
          out << c;
    }
  }
  out << '"';
  return out.str();
}

std::string JsonNumber(const std::optional<double>& value) {
  // JSON has no notation for infinity or NaN, so they become null like a missing value.
  if (!value || !std::isfinite(*value)) return "null";
  std::ostringstream out;
  out << std::setprecision(6) << *value;
  return out.str();
}

std::string Padded(const std::string& text, size_t width, bool right = false) {
  // Text that is too long is kept whole and pushes the rest of its row to the right.
  if (text.size() >= width) return text;
  const std::string fill(width - text.size(), ' ');
  return right ? fill + text : text + fill;
}

}  // namespace

std::optional<double> Figure::Ratio() const {
  // The median of the runs' ratios comes first because it can differ from the ratio of the
  // medians. Values 10, 20, 30 against references 10, 10, 30 give ratios 1, 2, 1 with median 1,
  // while the medians 20 and 10 would give 2.
  if (medianRatio) return medianRatio;
  if (!value || !reference || *reference == 0) return std::nullopt;
  return *value / *reference;
}

// An empty result means there is nothing to judge: no value, no target, or a ratio target without
// a ratio. Bounds are inclusive, so a value of 0 meets a limit of 0. An AtMost target needs no
// reference.
std::optional<bool> Figure::Met() const {
  if (!value) return std::nullopt;
  const std::optional<double> ratio = Ratio();
  switch (target.kind) {
    case Target::None:
      return std::nullopt;
    case Target::RatioAtLeast:
      if (!ratio) return std::nullopt;
      return *ratio >= target.bound;
    case Target::RatioAtMost:
      if (!ratio) return std::nullopt;
      return *ratio <= target.bound;
    case Target::AtMost:
      return *value <= target.bound;
  }
  return std::nullopt;
}

MachineInfo MachineInfo::OfThisMachine() {
  MachineInfo machine;
  machine.cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // rfind with position 0 tests only the start of the line. The first match is enough, since the
    // file repeats the entry for each processor; where there is none, cpu stays empty.
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) machine.cpu = line.substr(colon + 2);
      break;
    }
  }
  utsname system{};
  if (uname(&system) == 0) machine.kernel = std::string(system.sysname) + " " + system.release;
  return machine;
}

void Report::AddFailure(const std::string& measurement, const std::string& reason) {
  failures_.push_back(measurement + ": " + reason);
}

void Report::AddMediansOf(const std::vector<Report>& Runs) {
  // Figures are matched by measurement and name, in the order they first
  // came: a run that failed part way made fewer.
  std::vector<std::pair<std::string, std::string>> keys;
  for (const Report& run : Runs) {
    for (const Figure& figure : run.figures_) {
      const std::pair key{figure.measurement, figure.name};
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    // Failures are taken over run by run without merging, so one that occurs in three runs is
    // listed three times.
    failures_.insert(failures_.end(), run.failures_.begin(), run.failures_.end());
  }
  for (const auto& [measurement, name] : keys) {
    std::optional<Figure> merged;
    std::vector<double> values, references, ratios;
    for (const Report& run : Runs) {
      for (const Figure& figure : run.figures_) {
        if (figure.measurement != measurement || figure.name != name) continue;
        // The first match supplies unit and target for the merged row. Every key was taken from a
        // figure in Runs, so merged is filled by the time the loops end.
        if (!merged) merged = figure;
        if (figure.value) values.push_back(*figure.value);
        if (figure.reference) references.push_back(*figure.reference);
        if (const std::optional<double> ratio = figure.Ratio()) ratios.push_back(*ratio);
      }
    }
    merged->value = Median(values);
    merged->reference = Median(references);
    // Counts the runs that gave a number, by the fuller side: three values and two references give
    // 3.
    merged->runs = static_cast<uint32_t>(std::max(values.size(), references.size()));
    // With a single run these fields are not set here, so Ratio divides value by reference. Over
    // several runs, only those that had a ratio of their own count towards the median and the
    // range.
    if (Runs.size() > 1 && !ratios.empty()) {
      merged->medianRatio = Median(ratios);
      merged->lowestRatio = *std::min_element(ratios.begin(), ratios.end());
      merged->highestRatio = *std::max_element(ratios.begin(), ratios.end());
    }
    figures_.push_back(std::move(*merged));
  }
}

void Report::PrintTable(std::ostream& out, const MachineInfo& machine) const {
  out << "kepbench on " << machine.cores << " cores (" << machine.cpu << "), " << machine.kernel
      << "; load average " << Number(machine.loadAtStart) << " at the start, " << Number(machine.loadAtEnd)
      << " at the end; " << machine.cpus << "\n\n";
  const bool repeated =
      std::any_of(figures_.begin(), figures_.end(), [](const Figure& f) { return f.runs > 1; });
  if (repeated)
    out << "Figures with a ratio range are medians of repeated runs, each of the reference loop and then\n"
           "the component; their ratio is the median of each run's ratio, and the range its lowest and\n"
           "highest.\n\n";
  const size_t widths[] = {18, 46, 8, 11, 11, 7, 12, 9, 4};
  out << Padded("measurement", widths[0]) << Padded("figure", widths[1]) << Padded("unit", widths[2])
      << Padded("kepcomport", widths[3], true) << Padded("reference", widths[4], true)
      << Padded("ratio", widths[5], true) << Padded(repeated ? "range" : "", widths[6], true) << "  "
      << Padded("target", widths[7]) << "met\n";
  std::string previous;
  for (const Figure& figure : figures_) {
    const std::optional<bool> met = figure.Met();
    // The measurement is printed only when it differs from the row above, so figures of one
    // measurement must be added one after another to appear as a group.
    out << Padded(figure.measurement == previous ? "" : figure.measurement, widths[0])
        << Padded(figure.name, widths[1]) << Padded(figure.unit, widths[2])
        << Padded(Optional(figure.value), widths[3], true)
        << Padded(Optional(figure.reference), widths[4], true)
        << Padded(Optional(figure.Ratio()), widths[5], true) << Padded(RangeText(figure), widths[6], true)
        << "  " << Padded(TargetText(figure.target), widths[7]) << (met ? (*met ? "yes" : "NO") : "")
        << "\n";
    previous = figure.measurement;
  }
  for (const std::string& failure : failures_) out << "FAILED " << failure << "\n";
}

void Report::WriteJson(const std::string& path, const MachineInfo& machine,
                       const std::string& command) const {
  std::ofstream out(path);
  if (!out) throw BenchError("cannot write " + path);
  out << "{\n  \"machine\": {\"cores\": " << machine.cores << ", \"cpu\": " << JsonString(machine.cpu)
      << ", \"kernel\": " << JsonString(machine.kernel)
      << ", \"load_average_start\": " << JsonNumber(machine.loadAtStart)
      << ", \"load_average_end\": " << JsonNumber(machine.loadAtEnd)
      << ", \"cpus\": " << JsonString(machine.cpus) << "},\n";
  out << "  \"command\": " << JsonString(command) << ",\n  \"figures\": [";
  for (size_t i = 0; i < figures_.size(); ++i) {
    const Figure& figure = figures_[i];
    const std::optional<bool> met = figure.Met();
    // The separator goes before each entry, so no comma follows the last one, which JSON would not
    // allow.
    out << (i == 0 ? "\n" : ",\n") << "    {\"measurement\": " << JsonString(figure.measurement)
        << ", \"name\": " << JsonString(figure.name) << ", \"unit\": " << JsonString(figure.unit)
        << ", \"value\": " << JsonNumber(figure.value)
        << ", \"reference\": " << JsonNumber(figure.reference)
        << ", \"ratio\": " << JsonNumber(figure.Ratio())
        << ", \"ratio_lowest\": " << JsonNumber(figure.lowestRatio)
        << ", \"ratio_highest\": " << JsonNumber(figure.highestRatio) << ", \"runs\": " << figure.runs
        << ", \"target\": ";
    if (figure.target.kind == Target::None)
      out << "null";
    else
      out << "{\"kind\": \"" << TargetKindName(figure.target.kind)
          << "\", \"bound\": " << JsonNumber(figure.target.bound) << "}";
    out << ", \"met\": " << (met ? (*met ? "true" : "false") : "null") << "}";
  }
  out << "\n  ],\n  \"failures\": [";
  for (size_t i = 0; i < failures_.size(); ++i)
    out << (i == 0 ? "" : ", ") << JsonString(failures_[i]);
  out << "]\n}\n";
  if (!out) throw BenchError("cannot write " + path);
}

}  // namespace kepbench
