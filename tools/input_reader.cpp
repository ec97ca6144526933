#include "input_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cli.h"

namespace kepcom {

InputReader::InputReader(int Fd, const WakeEvent& Wake) : fd_(Fd), wake_(Wake) {
  std::array<int, 2> fds{};
  if (pipe2(fds.data(), O_CLOEXEC) != 0)
    throw RuntimeError(std::string("cannot create a pipe: ") + std::strerror(errno));
  stopRead_ = kep::os::UniqueFd(fds[0]);
  stopWrite_ = kep::os::UniqueFd(fds[1]);
  thread_ = std::thread([this] { Run(); });
}

InputReader::~InputReader() {
  const char stop = 0;
  // The pipe is empty and ours: this write cannot fail or block.
  static_cast<void>(::write(stopWrite_.Get(), &stop, 1));
  thread_.join();
}

InputReader::Arrival InputReader::Take() {
  std::lock_guard lock(lock_);
  Arrival arrival{std::move(pending_), ended_, error_};
  pending_.clear();
  return arrival;
}

void InputReader::Run() {
  std::array<char, 4096> buffer{};
  std::string error;
  for (;;) {
    std::array<pollfd, 2> fds = {pollfd{fd_, POLLIN, 0}, pollfd{stopRead_.Get(), POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      error = std::string("cannot wait for the input: ") + std::strerror(errno);
      break;
    }
    if (fds[1].revents != 0) return;
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) error = std::string("cannot read the input: ") + std::strerror(errno);
    if (got <= 0) break;
    {
      std::lock_guard lock(lock_);
      pending_.append(buffer.data(), static_cast<size_t>(got));
    }
    wake_.Signal();
  }
  {
    std::lock_guard lock(lock_);
    ended_ = true;
    error_ = std::move(error);
  }
  wake_.Signal();
}

}  // namespace kepcom
