/*
 * Moves bytes between the socket and memory as poll allows: Events says what to wait for, Serve
 * writes first and then reads. Echoed bytes and source slices share outgoing_, with outgoingSent_
 * marking how much of it the socket has taken.
 */
#include "data_line.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "byte_pattern.h"

namespace kep::uart {

namespace {

// Bounds a read, a source slice and the unsent bytes at which reading pauses; with 65535 unsent,
// one more read can still bring an echo to 131071.
constexpr size_t kSlice = 64 * 1024;

}  // namespace

DataLine::DataLine(UniqueFd Fd) : fd_(std::move(Fd)) {}

short DataLine::Events() const {
  short events = 0;
  // An echo that the guest does not take holds the guest back in turn.
  if (!held_ && outgoing_.size() - outgoingSent_ < kSlice) events |= POLLIN;
  if (outgoingSent_ < outgoing_.size()) events |= POLLOUT;
  return events;
}

bool DataLine::Serve(short Revents) {
  if ((Revents & POLLOUT) && !WriteSome()) return false;
  if (Revents & (POLLIN | POLLHUP | POLLERR)) return ReadSome();
  return true;
}

// The counters keep their values here; Sink and Source zero their own.
void DataLine::Reset() {
  mode_ = kDrop;
  held_ = false;
  outgoing_.clear();
  outgoingSent_ = 0;
  sourceLeft_ = 0;
}

void DataLine::Echo() {
  Reset();
  mode_ = kEcho;
}

void DataLine::Sink(uint64_t Seed) {
  mode_ = kSink;
  sinkSeed_ = Seed;
  received_ = 0;
  mismatch_ = -1;
}

std::string DataLine::SinkState() const {
  return std::to_string(received_) + " " + std::to_string(mismatch_);
}

void DataLine::Source(uint64_t Count, uint64_t Seed) {
  sourceSeed_ = Seed;
  sourceLeft_ = Count;
  sourced_ = 0;
  Refill();
}

bool DataLine::ReadSome() {
  char buffer[kSlice];
  const ssize_t got = recv(fd_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (got == 0) return false;
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  const size_t n = static_cast<size_t>(got);
  if (mode_ == kEcho) outgoing_.append(buffer, n);
  if (mode_ == kSink) {
    // received_ grows after the loop, so received_ + i is the offset in the whole stream: 1000
    // bytes earlier and i = 5 give 1005.
    for (size_t i = 0; i < n && mismatch_ < 0; ++i) {
      if (static_cast<uint8_t>(buffer[i]) != PatternByte(sinkSeed_, received_ + i)) {
        mismatch_ = static_cast<int64_t>(received_ + i);
      }
    }
  }
  received_ += n;
  return true;
}

bool DataLine::WriteSome() {
  const ssize_t sent = send(fd_.Get(), outgoing_.data() + outgoingSent_, outgoing_.size() - outgoingSent_,
                            MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) return errno == EAGAIN || errno == EINTR;
  outgoingSent_ += static_cast<size_t>(sent);
  if (mode_ != kEcho) sourced_ += static_cast<uint64_t>(sent);
  if (outgoingSent_ == outgoing_.size()) {
    outgoing_.clear();
    outgoingSent_ = 0;
    Refill();
  }
  return true;
}

void DataLine::Refill() {
  if (sourceLeft_ == 0 || !outgoing_.empty()) return;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(sourceLeft_, kSlice));
  // sourced_ is the offset of the next slice, as the one before has been sent whole: 100000 bytes
  // go as 65536 from 0, then 34464 from 65536.
  outgoing_ = PatternBytes(sourceSeed_, sourced_, n);
  sourceLeft_ -= n;
}

}  // namespace kep::uart
