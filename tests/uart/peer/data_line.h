// The host's end of the line under test (the guest's ttyS1): drops, echoes or
// checks what the guest sends, sends pattern bytes, or stops reading, as the
// guest's commands ask.
#pragma once

#include <cstdint>
#include <string>

#include "kep/unique_fd.h"

namespace kep::uart {

using os::UniqueFd;

class DataLine {
 public:
  explicit DataLine(UniqueFd Fd);

  int Fd() const { return fd_.Get(); }
  // The poll events the line waits for now.
  short Events() const;
  // Moves bytes after poll reported Revents; false once the line is gone.
  bool Serve(short Revents);

  void Reset();
  void Echo();
  void Sink(uint64_t Seed);
  // "RECEIVED MISMATCH" of the current sink.
  std::string SinkState() const;
  void Source(uint64_t Count, uint64_t Seed);
  uint64_t Sourced() const { return sourced_; }
  void Hold(bool On) { held_ = On; }

 private:
  enum Mode { kDrop, kEcho, kSink };

  bool ReadSome();
  bool WriteSome();
  void Refill();

  UniqueFd fd_;
  Mode mode_ = kDrop;
  bool held_ = false;
  // What waits to be written: echoed bytes or the source's next slice.
  std::string outgoing_;
  size_t outgoingSent_ = 0;
  uint64_t sinkSeed_ = 0;
  uint64_t received_ = 0;
  int64_t mismatch_ = -1;
  uint64_t sourceSeed_ = 0;
  uint64_t sourceLeft_ = 0;
  uint64_t sourced_ = 0;
};

}  // namespace kep::uart
