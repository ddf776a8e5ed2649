// The emulated security co-processor: its base address register pair in the
// indirect register space (0x13B102E0 low, 0x13B102E4 high), and a 1 MB
// window at the programmed base whose mailbox (+0x10570) follows the
// handshake: Ready (bit 31), RecoveryState (bits 29-30), CommandId (bits
// 16-23). A command word names the buffer at the 64-bit address in
// +0x10574; command 0x14 is answered by writing Hdr.Sts and HSTIState into
// that buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Registers the base pair with the PCI space (attach that first) and starts
// unassigned, ready at once, RecoveryState 1 (normal) at once, answering
// 0x14 with status 0 and state 0 when the command word is written.
bool EmuCoprocAttach(void);

// Behaviour. All counts are reads of MailboxCommandStatus since attach,
// except `reads` of SetBusy, counted from the call, and of SetFinishAfter,
// counted from the command word.
void EmuCoprocSetBase(uint32_t low, uint32_t high);  // as earlier firmware would
void EmuCoprocSetReadyAfter(uint32_t reads);         // the first `reads` reads show Ready clear
void EmuCoprocSetNeverReady(bool never);
void EmuCoprocSetRecoveryState(uint32_t state, uint32_t afterReads);  // bits 29-30 read 0 before
// From read `atRead` on, RecoveryState reads `state` instead.
void EmuCoprocSetRecoveryChange(uint32_t state, uint32_t atRead);
// An earlier command pending: the next `reads` reads (any number) show
// `command` in CommandId.
void EmuCoprocSetBusy(uint8_t command, uint32_t reads);
// The next `count` reads (up to 32) made while no command of the host is
// pending return these words instead of the model's, in order.
void EmuCoprocSetStatusScript(const uint32_t* words, size_t count);
void EmuCoprocSetAnswer(uint32_t status, uint32_t hstiState);
// Hdr.Size written back with the answer (0: left as sent).
void EmuCoprocSetAnswerSize(uint32_t size);
void EmuCoprocSetFinishAfter(uint32_t reads);  // polls that still show the command pending
void EmuCoprocSetNeverFinish(bool never);

// Peeks, without side effects.
uint32_t EmuCoprocPeekBaseLow(void);
uint32_t EmuCoprocPeekBaseHigh(void);
uint64_t EmuCoprocPeekBufferAddress(void);
uint32_t EmuCoprocPeekCommandWord(void);  // the last one written
uint32_t EmuCoprocCommandCount(void);
uint32_t EmuCoprocStatusReads(void);
// Command words written when the status read just before did not show Ready
// with no command pending.
uint32_t EmuCoprocProtocolErrors(void);
// The buffer as it was when the last command word arrived (up to 32 bytes).
size_t EmuCoprocPeekSentBuffer(uint8_t* out, size_t capacity);

}  // extern "C"
