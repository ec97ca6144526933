// Pumping the test thread's messages until something has happened.
#pragma once

#include <chrono>
#include <functional>

namespace kep::test {

using namespace std::chrono_literals;

// Dispatches the calling thread's messages until Condition holds or Timeout
// passes; returns whether it held. Blocks between messages, waking at least
// every few milliseconds to test conditions that other threads change.
bool PumpUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout = 5s);

// Dispatches messages for the given time, for checks that something does not
// happen (keep it short).
void PumpFor(std::chrono::milliseconds Duration);

}  // namespace kep::test
