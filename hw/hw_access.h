// Width-coded port and memory access, and the register operations, each one
// hardware access through the processor seam. An unknown width code ends in
// the fatal stop with the operation's code. When to use these and when the
// seam directly: see the opening comment of hw/processor.h.
#pragma once

#include <stdint.h>

// Width codes: 1, 2, 3 for 8, 16, 32 bits; 129, 130, 131 behave the same.
inline constexpr uint32_t kWidth8 = 1;
inline constexpr uint32_t kWidth16 = 2;
inline constexpr uint32_t kWidth32 = 3;

extern "C" {

void PortRead(uint32_t width, uint16_t port, void* value);
void PortWrite(uint32_t width, uint16_t port, const void* value);
void MemRead(uint32_t width, uint64_t address, void* value);
void MemWrite(uint32_t width, uint64_t address, const void* value);
uint64_t MsrRead(uint32_t msr);
void MsrOrWrite(uint32_t msr, uint64_t bits);
void PortWrite32Ex(uint32_t edx, uint32_t eax, uint32_t ebx);
uint64_t Dr2Read(void);
uint64_t Dr3Read(void);
uint64_t Dr7Read(void);
void Dr2Write(uint64_t value);
void Dr7Write(uint64_t value);
uint64_t Cr4Read(void);
void Cr4Write(uint64_t value);

}  // extern "C"
