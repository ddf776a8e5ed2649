// The emulated security co-processor.
#include "emu/devices/coproc.h"

#include "emu/devices/pci.h"
#include "emu/machine.h"

namespace {

constexpr uint32_t kBaseLowRegister = 0x13B102E0;
constexpr uint32_t kBaseHighRegister = 0x13B102E4;
constexpr uint32_t kBaseMask = 0xFFF00000;
constexpr uint64_t kWindowSize = 0x100000;
constexpr uint64_t kStatusOffset = 0x10570;
constexpr uint64_t kAddressOffset = 0x10574;
constexpr uint8_t kQueryHstiState = 0x14;
constexpr size_t kSentCapacity = 32;
constexpr size_t kScriptCapacity = 32;

struct Coproc {
  uint32_t baseLow, baseHigh;
  uint32_t readyAfter;
  bool neverReady;
  uint32_t recoveryState, recoveryAfter;
  uint32_t changedState, changeAt;
  uint8_t busyCommand;
  uint32_t busyUntil;  // reads before this index show busyCommand pending
  uint32_t script[kScriptCapacity];
  size_t scriptCount, scriptNext;
  uint32_t answerStatus, answerState, answerSize;
  uint32_t finishAfter;
  bool neverFinish;

  uint32_t statusReads;
  uint64_t bufferAddress;
  uint8_t pending;  // command being worked on, 0 when idle
  uint32_t pendingReads;
  uint32_t commandWord;
  uint32_t commandCount;
  bool accepting;  // the last status read showed Ready and no command pending
  uint32_t protocolErrors;
  uint8_t sent[kSentCapacity];
  size_t sentSize;
};

Coproc gCoproc;

uint32_t Load32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Store32(uint8_t* p, uint32_t v) {
  for (unsigned i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What the co-processor writes into the buffer when it finishes a command.
void Finish() {
  Coproc& c = gCoproc;
  uint8_t* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c.bufferAddress));
  if (c.pending == kQueryHstiState && buffer != nullptr && Load32(buffer) >= 12) {
    Store32(buffer + 4, c.answerStatus);
    Store32(buffer + 8, c.answerState);
    if (c.answerSize != 0) Store32(buffer, c.answerSize);
  }
  c.pending = 0;
}

// The model's answer: Ready, RecoveryState and the pending command.
uint32_t ModelStatus(uint32_t index) {
  Coproc& c = gCoproc;
  if (c.pending != 0 && !c.neverFinish) {
    if (c.pendingReads > 0)
      c.pendingReads--;
    else
      Finish();
  }
  uint32_t v = 0;
  if (!c.neverReady && index >= c.readyAfter) v |= 0x80000000;
  if (index >= c.changeAt)
    v |= (c.changedState & 3) << 29;
  else if (index >= c.recoveryAfter)
    v |= (c.recoveryState & 3) << 29;
  uint8_t command = c.pending != 0 ? c.pending : (index < c.busyUntil ? c.busyCommand : 0);
  v |= static_cast<uint32_t>(command) << 16;
  return v;
}

uint32_t ReadStatus() {
  Coproc& c = gCoproc;
  const uint32_t index = c.statusReads++;
  // A scripted word answers in the model's place while no command of the
  // host is pending.
  const uint32_t v =
      c.pending == 0 && c.scriptNext < c.scriptCount ? c.script[c.scriptNext++] : ModelStatus(index);
  c.accepting = (v & 0x80000000) != 0 && (v & 0x00FF0000) == 0;
  return v;
}

void WriteCommand(uint32_t word) {
  Coproc& c = gCoproc;
  c.commandWord = word;
  const uint8_t command = static_cast<uint8_t>(word >> 16);
  if (command == 0) return;
  // A command is taken only from a host that has just seen the mailbox
  // ready with nothing pending.
  if (!c.accepting) c.protocolErrors++;
  c.accepting = false;
  c.commandCount++;
  c.sentSize = 0;
  const uint8_t* buffer = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(c.bufferAddress));
  if (buffer != nullptr) {
    uint32_t size = Load32(buffer);
    c.sentSize = size < kSentCapacity ? size : kSentCapacity;
    for (size_t i = 0; i < c.sentSize; i++) c.sent[i] = buffer[i];
  }
  c.pending = command;
  c.pendingReads = c.finishAfter;
  if (!c.neverFinish && c.finishAfter == 0) Finish();
}

uint64_t WindowRead(void*, uint64_t offset, unsigned width) {
  Coproc& c = gCoproc;
  if (offset == kStatusOffset && width == 4) return ReadStatus();
  if (offset == kAddressOffset && width == 8) return c.bufferAddress;
  if (offset == kAddressOffset && width == 4) return static_cast<uint32_t>(c.bufferAddress);
  if (offset == kAddressOffset + 4 && width == 4) return c.bufferAddress >> 32;
  return 0;
}

void WindowWrite(void*, uint64_t offset, unsigned width, uint64_t value) {
  Coproc& c = gCoproc;
  if (offset == kStatusOffset && width == 4) {
    WriteCommand(static_cast<uint32_t>(value));
  } else if (offset == kAddressOffset && width == 8) {
    c.bufferAddress = value;
  } else if (offset == kAddressOffset && width == 4) {
    c.bufferAddress = (c.bufferAddress & ~0xFFFFFFFFULL) | static_cast<uint32_t>(value);
  } else if (offset == kAddressOffset + 4 && width == 4) {
    c.bufferAddress = (c.bufferAddress & 0xFFFFFFFFULL) | (value << 32);
  }
}

// The window decodes from the moment bits 20-31 of the low half are set.
void PlaceWindow() {
  MachineDetach(&gCoproc);
  if ((gCoproc.baseLow & kBaseMask) == 0) return;
  const uint64_t base = static_cast<uint64_t>(gCoproc.baseHigh) << 32 | (gCoproc.baseLow & kBaseMask);
  MachineDevice window = {false, base, kWindowSize, &gCoproc, WindowRead, WindowWrite};
  (void)MachineAttach(&window);
}

uint32_t BaseRead(void*, uint32_t address) {
  return address == kBaseLowRegister ? gCoproc.baseLow : gCoproc.baseHigh;
}

void BaseWrite(void*, uint32_t address, uint32_t value) {
  if (address == kBaseLowRegister)
    gCoproc.baseLow = value;
  else
    gCoproc.baseHigh = value;
  PlaceWindow();
}

}  // namespace

extern "C" {

bool EmuCoprocAttach(void) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&gCoproc);
  for (size_t i = 0; i < sizeof(gCoproc); i++) bytes[i] = 0;
  gCoproc.recoveryState = 1;
  gCoproc.changeAt = 0xFFFFFFFF;
  MachineDetach(&gCoproc);
  EmuIndirectRegister low = {kBaseLowRegister, &gCoproc, BaseRead, BaseWrite};
  EmuIndirectRegister high = {kBaseHighRegister, &gCoproc, BaseRead, BaseWrite};
  return EmuPciAddIndirectRegister(&low) && EmuPciAddIndirectRegister(&high);
}

void EmuCoprocSetBase(uint32_t low, uint32_t high) {
  gCoproc.baseLow = low;
  gCoproc.baseHigh = high;
  PlaceWindow();
}

void EmuCoprocSetReadyAfter(uint32_t reads) { gCoproc.readyAfter = reads; }
void EmuCoprocSetNeverReady(bool never) { gCoproc.neverReady = never; }
void EmuCoprocSetRecoveryState(uint32_t state, uint32_t afterReads) {
  gCoproc.recoveryState = state;
  gCoproc.recoveryAfter = afterReads;
}
void EmuCoprocSetRecoveryChange(uint32_t state, uint32_t atRead) {
  gCoproc.changedState = state;
  gCoproc.changeAt = atRead;
}
void EmuCoprocSetBusy(uint8_t command, uint32_t reads) {
  gCoproc.busyCommand = command;
  gCoproc.busyUntil = gCoproc.statusReads + reads;
}
void EmuCoprocSetStatusScript(const uint32_t* words, size_t count) {
  Coproc& c = gCoproc;
  c.scriptCount = count < kScriptCapacity ? count : kScriptCapacity;
  c.scriptNext = 0;
  for (size_t i = 0; i < c.scriptCount; i++) c.script[i] = words[i];
}
void EmuCoprocSetAnswer(uint32_t status, uint32_t hstiState) {
  gCoproc.answerStatus = status;
  gCoproc.answerState = hstiState;
}
void EmuCoprocSetAnswerSize(uint32_t size) { gCoproc.answerSize = size; }
void EmuCoprocSetFinishAfter(uint32_t reads) { gCoproc.finishAfter = reads; }
void EmuCoprocSetNeverFinish(bool never) { gCoproc.neverFinish = never; }

uint32_t EmuCoprocPeekBaseLow(void) { return gCoproc.baseLow; }
uint32_t EmuCoprocPeekBaseHigh(void) { return gCoproc.baseHigh; }
uint64_t EmuCoprocPeekBufferAddress(void) { return gCoproc.bufferAddress; }
uint32_t EmuCoprocPeekCommandWord(void) { return gCoproc.commandWord; }
uint32_t EmuCoprocCommandCount(void) { return gCoproc.commandCount; }
uint32_t EmuCoprocStatusReads(void) { return gCoproc.statusReads; }
uint32_t EmuCoprocProtocolErrors(void) { return gCoproc.protocolErrors; }

size_t EmuCoprocPeekSentBuffer(uint8_t* out, size_t capacity) {
  size_t n = gCoproc.sentSize < capacity ? gCoproc.sentSize : capacity;
  for (size_t i = 0; i < n; i++) out[i] = gCoproc.sent[i];
  return n;
}

}  // extern "C"
