// The input's thread on POSIX: it waits in poll for the descriptor and for
// a stop pipe, so that it can be stopped however the input behaves.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "cli.h"
#include "input_reader.h"
#include "kep/unique_fd.h"

namespace kepcom {

struct InputReader::Thread {
  kep::os::UniqueFd stopRead;
  kep::os::UniqueFd stopWrite;
  std::thread thread;
};

InputReader::InputReader(int Fd, const WakeEvent& Wake) : fd_(Fd), wake_(Wake), thread_(std::make_shared<Thread>()) {
  std::array<int, 2> fds{};
  if (pipe2(fds.data(), O_CLOEXEC) != 0)
    throw RuntimeError(std::string("cannot create a pipe: ") + std::strerror(errno));
  thread_->stopRead = kep::os::UniqueFd(fds[0]);
  thread_->stopWrite = kep::os::UniqueFd(fds[1]);
  thread_->thread = std::thread([this, stop = thread_->stopRead.Get()] {
    std::array<char, 4096> buffer{};
    for (;;) {
      std::array<pollfd, 2> waits = {pollfd{fd_, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
      if (poll(waits.data(), waits.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return End(std::string("cannot wait for the input: ") + std::strerror(errno));
      }
      if (waits[1].revents != 0) return;
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return End(std::string("cannot read the input: ") + std::strerror(errno));
      if (got == 0) return End({});
      Deliver(std::string_view(buffer.data(), static_cast<size_t>(got)));
    }
  });
}

InputReader::~InputReader() {
  const char stop = 0;
  // The pipe is empty and ours: this write cannot fail or block.
  static_cast<void>(::write(thread_->stopWrite.Get(), &stop, 1));
  thread_->thread.join();
}

}  // namespace kepcom
