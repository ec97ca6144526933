// The transmission delay simulator and its queue of blocks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "kep/os.h"
#include "uKepComport.h"

namespace kep {

namespace {

constexpr int64_t kMaxInterval = 2147483647;

void CheckBlock(const uint8_t* Data, int32_t Len) {
  if (Len < 0 || (Len > 0 && !Data)) throw EKepComPort(u"Invalid value");
}

PDataRec RecordAt(const TList& List, int32_t Index) { return static_cast<PDataRec>(List.Items(Index)); }

struct RecordDeleter {
  void operator()(PDataRec Rec) const {
    std::free(Rec->Data);
    delete Rec;
  }
};

void FreeRecords(TList& List) {
  for (int32_t i = 0; i < List.Count(); ++i) RecordDeleter()(RecordAt(List, i));
  List.Clear();
}

}  // namespace

// ---- TDelayQueue ---------------------------------------------------------------

TDelayQueue::TDelayQueue()
    : BusyList(std::make_unique<TList>()),
      FreeList(std::make_unique<TList>()),
      PoppedList(std::make_unique<TList>()) {}

TDelayQueue::~TDelayQueue() {
  FreeRecords(*BusyList);
  FreeRecords(*FreeList);
  FreeRecords(*PoppedList);
}

void TDelayQueue::Push(TObject* Sender, const uint8_t* Data, int32_t Len) {
  CheckBlock(Data, Len);
  // The copy is followed by a 0 byte, and its capacity must fit Size.
  const int64_t needed = int64_t{Len} + 1;
  if (needed > std::numeric_limits<int32_t>::max()) throw EOutOfMemory("Out of memory");

  // A free record leaves FreeList only once nothing can fail any more.
  const bool reused = FreeList->Count() > 0;
  std::unique_ptr<TDataRec, RecordDeleter> fresh;
  if (!reused) fresh.reset(new TDataRec{});
  const PDataRec rec = reused ? RecordAt(*FreeList, 0) : fresh.get();
  if (needed > rec->Size) {
    void* grown = std::realloc(rec->Data, static_cast<size_t>(needed));
    if (!grown) throw EOutOfMemory("Out of memory");
    rec->Data = static_cast<uint8_t*>(grown);
    rec->Size = static_cast<int32_t>(needed);
  }
  if (Len > 0) std::memcpy(rec->Data, Data, static_cast<size_t>(Len));
  rec->Data[Len] = 0;
  rec->Sender = Sender;
  rec->Len = Len;
  BusyList->Add(rec);
  if (reused) FreeList->Delete(0);
  else fresh.release();
}

PDataRec TDelayQueue::Pop() {
  if (BusyList->Count() == 0) return nullptr;
  const PDataRec rec = RecordAt(*BusyList, 0);
  PoppedList->Add(rec);
  BusyList->Delete(0);
  return rec;
}

void TDelayQueue::Recycle(PDataRec Rec) {
  const int32_t index = PoppedList->IndexOf(Rec);
  if (index < 0) throw EListError("TDelayQueue: the record was not taken with Pop");
  FreeList->Add(Rec);
  PoppedList->Delete(index);
}

int32_t TDelayQueue::Count() const { return BusyList->Count(); }

// ---- TKepDelay -----------------------------------------------------------------

TKepDelay::TKepDelay()
    : FQueue(std::make_unique<TDelayQueue>()), FTimer(std::make_unique<TKepTimer>()) {
  // The window comes last, so that nothing is left to undo when it cannot be made.
  FHandle = AllocateHWnd([this](TMessage& Message) { WndProc(Message); });
  FTimer->SetHandle(FHandle);
}

TKepDelay::~TKepDelay() {
  DeallocateHWnd(FHandle);
  FTimer.reset();  // its last KillTimer meets a window that is gone already
  FQueue.reset();  // queued blocks are dropped
}

void TKepDelay::Send(TObject* Sender, uint8_t* Data, int32_t Len) {
  CheckBlock(Data, Len);
  if (FTimerRunning) {
    FQueue->Push(Sender, Data, Len);
    return;
  }
  TriggerSend(Sender, Data, Len);
  UpdateTimer(Len);
}

void TKepDelay::Receive(TObject* Sender, uint8_t* Data, int32_t Len) {
  CheckBlock(Data, Len);
  TriggerReceive(Sender, Data, Len);
  UpdateTimer(0);
}

int32_t TKepDelay::QueueCount() const { return FQueue->Count(); }

uint32_t TKepDelay::Interval() const { return FTimer->Interval(); }

void TKepDelay::TriggerSend(TObject* Sender, uint8_t* Data, int32_t Len) {
  if (FOnSend) FOnSend(Sender, Data, Len);
}

void TKepDelay::TriggerReceive(TObject* Sender, uint8_t* Data, int32_t Len) {
  if (FOnReceive) FOnReceive(Sender, Data, Len);
}

void TKepDelay::UpdateTimer(int32_t Len) {
  const int64_t interval =
      std::clamp(int64_t{Len} * FBaudrate / 10000 + FDelayTime, int64_t{0}, kMaxInterval);
  FTimer->SetEnabled(false);
  FTimer->SetInterval(static_cast<uint32_t>(interval));
  FTimer->SetEnabled(true);  // a fresh countdown; none runs for an interval of 0
  FTimerRunning = true;
  // The delay then ends at the next dispatched message instead of a timer.
  // A queue at its limit refuses that message: a 1 ms timer ends it instead.
  if ((FDelayTime == 0 || interval == 0) && !os::PostMessageW(FHandle, os::WM_TIMER, 0, 0))
    FTimer->SetInterval(1);
}

void TKepDelay::StopTimer() {
  FTimer->SetEnabled(false);
  FTimerRunning = false;
}

void TKepDelay::WMTimer(TMessage&) {
  if (FQueue->Count() == 0) {
    StopTimer();
    return;
  }
  // The record stays out of Push's reach until its handler has returned.
  const PDataRec rec = FQueue->Pop();
  const int32_t len = rec->Len;
  try {
    TriggerSend(rec->Sender, rec->Data, len);
  } catch (...) {
    // The queue must keep moving, or every later Send would wait forever.
    FQueue->Recycle(rec);
    UpdateTimer(len);
    throw;
  }
  FQueue->Recycle(rec);
  UpdateTimer(len);
}

void TKepDelay::WndProc(TMessage& Message) {
  if (Message.Msg == os::WM_TIMER) {
    WMTimer(Message);
    return;
  }
  Message.Result = static_cast<int32_t>(
      os::DefWindowProcW(FHandle, Message.Msg, Message.WParam, Message.LParam));
}

}  // namespace kep
