// kepsoak's figures and how they are printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "soak_port.h"

namespace kepsoak {

// Sums and differences of figures, member by member.
PortFigures operator+(const PortFigures& A, const PortFigures& B);
PortFigures operator-(const PortFigures& A, const PortFigures& B);
uint64_t Received(const PortFigures& Figures);

struct PhaseResult {
  Phase phase = Phase::Raw;
  double trafficSeconds = 0;  // from the start until the coordinator ended the phase
  double drainSeconds = 0;
  PortFigures totals;
  uint64_t lost = 0;  // written either way and not taken once the phase had drained
};

void PrintHeader(int Ports, int Owners, uint64_t Window, uint64_t Seed);
void PrintPhase(const PhaseResult& Result);
void PrintSummary(const std::vector<PhaseResult>& Results, uint64_t PeakRssKiB, int PeakThreads,
                  int OwnThreads, const std::vector<std::string>& Problems);

}  // namespace kepsoak
