// The input's thread on Windows. A console is waited on beside a stop event,
// and its key records become the bytes a POSIX terminal would send (UTF-8,
// each key as often as it repeats). Anything else (a pipe, a file, NUL) is
// read with plain blocking reads, which only CancelSynchronousIo ends early:
// the destructor repeats it for a while, since a cancel that comes before the
// read has started finds nothing to end. Wine cannot cancel the read of a
// POSIX pipe at all: a thread still reading then is left to end with its
// read or with the process. It holds its own share of the state, and the
// destructor has cut it off from the reader first, so it hands nothing over.
#include <windows.h>

#include <io.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cli.h"
#include "input_reader.h"

namespace kepcom {

namespace {

constexpr DWORD kCancelRetryMs = 20;
constexpr int kCancelAttempts = 25;

std::string SystemError(const char* What) { return What + (" (system error " + std::to_string(GetLastError()) + ")"); }

void AppendUtf8(std::string& Out, char32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

// UTF-16 code units of key records to UTF-8; a surrogate pair may span two
// records, and a lone surrogate becomes U+FFFD.
class KeyText {
 public:
  void Add(std::string& Out, wchar_t Unit) {
    const auto unit = static_cast<char32_t>(Unit);
    if (unit >= 0xD800 && unit < 0xDC00) {
      if (high_ != 0) AppendUtf8(Out, 0xFFFD);
      high_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit < 0xE000) {
      AppendUtf8(Out, high_ != 0 ? 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00) : 0xFFFD);
      high_ = 0;
      return;
    }
    if (high_ != 0) AppendUtf8(Out, 0xFFFD);
    high_ = 0;
    AppendUtf8(Out, unit);
  }

 private:
  char32_t high_ = 0;
};

}  // namespace

struct InputReader::Thread {
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Closing handles of this object's own cannot fail.
  ~Thread() {
    if (thread != nullptr) (void)CloseHandle(thread);
    if (stop != nullptr) (void)CloseHandle(stop);
  }

  std::mutex lock;
  InputReader* reader = nullptr;  // under lock; none once the reader has gone
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;  // manual-reset
  HANDLE thread = nullptr;

  // Share is a std::shared_ptr<Thread> of the thread's own.
  static DWORD WINAPI Main(void* Share) {
    const std::unique_ptr<std::shared_ptr<Thread>> share(static_cast<std::shared_ptr<Thread>*>(Share));
    Thread& self = **share;
    DWORD mode = 0;
    if (GetConsoleMode(self.input, &mode) != FALSE) {
      self.ReadConsoleKeys();
    } else {
      self.ReadStream();
    }
    return 0;
  }

  void Deliver(std::string_view Bytes) {
    std::lock_guard hold(lock);
    if (reader != nullptr) reader->Deliver(Bytes);
  }

  void End(std::string Error) {
    std::lock_guard hold(lock);
    if (reader != nullptr) reader->End(std::move(Error));
  }

  bool Stopped() const { return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }

  void ReadConsoleKeys() {
    const std::array<HANDLE, 2> waits = {stop, input};
    std::array<INPUT_RECORD, 64> records{};
    KeyText text;
    for (;;) {
      const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, INFINITE);
      if (woken == WAIT_OBJECT_0) return;
      if (woken != WAIT_OBJECT_0 + 1) return End(SystemError("cannot wait for the keyboard"));
      DWORD count = 0;
      if (ReadConsoleInputW(input, records.data(), static_cast<DWORD>(records.size()), &count) == FALSE)
        return End(SystemError("cannot read the keyboard"));
      std::string bytes;
      for (DWORD i = 0; i < count; ++i) {
        if (records[i].EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        if (key.bKeyDown == FALSE || key.uChar.UnicodeChar == 0) continue;
        for (WORD n = 0; n < key.wRepeatCount; ++n) text.Add(bytes, key.uChar.UnicodeChar);
      }
      if (!bytes.empty()) Deliver(bytes);
    }
  }

  void ReadStream() {
    std::array<char, 4096> buffer{};
    while (!Stopped()) {
      DWORD got = 0;
      if (ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) == FALSE) {
        const DWORD error = GetLastError();
        if (error == ERROR_OPERATION_ABORTED) continue;  // cancelled: stopping, or a stray cancel
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return End({});
        return End(SystemError("cannot read the input"));
      }
      if (got == 0) return End({});
      Deliver(std::string_view(buffer.data(), got));
    }
  }
};

InputReader::InputReader(int Fd, const WakeEvent& Wake) : fd_(Fd), wake_(Wake), thread_(std::make_shared<Thread>()) {
  thread_->reader = this;
  thread_->input = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  thread_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (thread_->stop == nullptr) throw RuntimeError(SystemError("cannot create an event"));
  auto share = std::make_unique<std::shared_ptr<Thread>>(thread_);
  thread_->thread = CreateThread(nullptr, 0, Thread::Main, share.get(), 0, nullptr);
  if (thread_->thread == nullptr) throw RuntimeError(SystemError("cannot start the input's thread"));
  static_cast<void>(share.release());  // the thread's now
}

InputReader::~InputReader() {
  {
    std::lock_guard hold(thread_->lock);
    thread_->reader = nullptr;
  }
  // These calls act on handles of the shared state's own, which stay valid.
  (void)SetEvent(thread_->stop);
  for (int attempt = 0; attempt < kCancelAttempts && WaitForSingleObject(thread_->thread, 0) == WAIT_TIMEOUT;
       ++attempt) {
    (void)CancelSynchronousIo(thread_->thread);
    (void)WaitForSingleObject(thread_->thread, kCancelRetryMs);
  }
}

}  // namespace kepcom
