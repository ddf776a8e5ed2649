// The processor seam: every hardware access of the driver goes through these
// operations. Two backends implement them, chosen when linking: real
// instructions (processor_real.cpp, the production image) and the emulated
// machine (emu/machine.cpp, host tests and the emulation image).
//
// Which header driver code uses:
// - hw/hw_access.h for every access that has a primitive there (PortRead,
//   PortWrite, MemRead, MemWrite with a width code; MsrRead, MsrOrWrite,
//   PortWrite32Ex, the DR2/DR3/DR7 and CR4 operations). A call through a
//   primitive gets the width-code mapping, the fatal stop on an unknown
//   code and MsrOrWrite's unconditional write back.
// - this header directly in four places only: the UART FIFO sink's IN and
//   OUT at its fixed ports, plain 8-bit instructions with no width code to
//   map; the mailbox's 64-bit register store, a width no code names; the
//   fatal stop, which the primitives end in and so must not call back into;
//   and hw/hw_access.cpp, which is built on it.
// No driver code reaches hardware any other way.
//
// Each operation is exactly one access of the stated width: never split,
// merged, repeated or left out. Every operation is also a compiler barrier,
// so stores to ordinary memory that precede it in program order are complete
// before it runs (x86 keeps stores in order, so no fence is needed beyond
// that).
#pragma once

#include <stdint.h>

extern "C" {

uint8_t CpuIoRead8(uint16_t port);
uint16_t CpuIoRead16(uint16_t port);
uint32_t CpuIoRead32(uint16_t port);
void CpuIoWrite8(uint16_t port, uint8_t value);
void CpuIoWrite16(uint16_t port, uint16_t value);
void CpuIoWrite32(uint16_t port, uint32_t value);

// One 32-bit OUT with EDX = edx (port in the low 16 bits), EAX = eax and
// EBX = ebx at the moment of the instruction. RBX is preserved.
void CpuIoWrite32Ex(uint32_t edx, uint32_t eax, uint32_t ebx);

uint8_t CpuMmioRead8(uint64_t address);
uint16_t CpuMmioRead16(uint64_t address);
uint32_t CpuMmioRead32(uint64_t address);
uint64_t CpuMmioRead64(uint64_t address);
void CpuMmioWrite8(uint64_t address, uint8_t value);
void CpuMmioWrite16(uint64_t address, uint16_t value);
void CpuMmioWrite32(uint64_t address, uint32_t value);
void CpuMmioWrite64(uint64_t address, uint64_t value);

uint64_t CpuMsrRead(uint32_t msr);
void CpuMsrWrite(uint32_t msr, uint64_t value);

uint64_t CpuDr2Read(void);
uint64_t CpuDr3Read(void);
uint64_t CpuDr7Read(void);
void CpuDr2Write(uint64_t value);
void CpuDr7Write(uint64_t value);
uint64_t CpuCr4Read(void);
void CpuCr4Write(uint64_t value);

// CPUID with EAX = 0xBACCD00B, EBX = 2 and SI = 0; returns SI afterwards.
// An attached hardware debugger answers in SI; a bare processor leaves it 0.
// Flags and RBX, RCX, RDX, RSI are as before the call.
uint16_t CpuDebuggerQuery(void);

uint64_t CpuTscRead(void);
void CpuPause(void);

}  // extern "C"
