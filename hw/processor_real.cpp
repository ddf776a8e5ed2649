// Real backend of the processor seam: one instruction (or one tight sequence)
// per operation, for the production image. Every asm statement is volatile
// and clobbers memory, so the compiler neither drops, merges nor reorders the
// accesses against ordinary loads and stores.
#include "hw/processor.h"

extern "C" {

uint8_t CpuIoRead8(uint16_t port) {
  uint8_t v;
  __asm__ volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port) : "memory");
  return v;
}
uint16_t CpuIoRead16(uint16_t port) {
  uint16_t v;
  __asm__ volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port) : "memory");
  return v;
}
uint32_t CpuIoRead32(uint16_t port) {
  uint32_t v;
  __asm__ volatile("inl %w1, %0" : "=a"(v) : "Nd"(port) : "memory");
  return v;
}
void CpuIoWrite8(uint16_t port, uint8_t value) {
  __asm__ volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}
void CpuIoWrite16(uint16_t port, uint16_t value) {
  __asm__ volatile("outw %w0, %w1" : : "a"(value), "Nd"(port) : "memory");
}
void CpuIoWrite32(uint16_t port, uint32_t value) {
  __asm__ volatile("outl %0, %w1" : : "a"(value), "Nd"(port) : "memory");
}

void CpuIoWrite32Ex(uint32_t edx, uint32_t eax, uint32_t ebx) {
  // The whole of EDX is loaded: a debugger watching the port reads its high
  // half. EBX is an input only, so the compiler keeps RBX intact around it.
  __asm__ volatile("outl %%eax, %%dx" : : "d"(edx), "a"(eax), "b"(ebx) : "memory");
}

uint8_t CpuMmioRead8(uint64_t address) {
  uint8_t v;
  __asm__ volatile("movb (%1), %0" : "=q"(v) : "r"(address) : "memory");
  return v;
}
uint16_t CpuMmioRead16(uint64_t address) {
  uint16_t v;
  __asm__ volatile("movw (%1), %0" : "=r"(v) : "r"(address) : "memory");
  return v;
}
uint32_t CpuMmioRead32(uint64_t address) {
  uint32_t v;
  __asm__ volatile("movl (%1), %0" : "=r"(v) : "r"(address) : "memory");
  return v;
}
uint64_t CpuMmioRead64(uint64_t address) {
  uint64_t v;
  __asm__ volatile("movq (%1), %0" : "=r"(v) : "r"(address) : "memory");
  return v;
}
void CpuMmioWrite8(uint64_t address, uint8_t value) {
  __asm__ volatile("movb %0, (%1)" : : "q"(value), "r"(address) : "memory");
}
void CpuMmioWrite16(uint64_t address, uint16_t value) {
  __asm__ volatile("movw %0, (%1)" : : "r"(value), "r"(address) : "memory");
}
void CpuMmioWrite32(uint64_t address, uint32_t value) {
  __asm__ volatile("movl %0, (%1)" : : "r"(value), "r"(address) : "memory");
}
void CpuMmioWrite64(uint64_t address, uint64_t value) {
  __asm__ volatile("movq %0, (%1)" : : "r"(value), "r"(address) : "memory");
}

uint64_t CpuMsrRead(uint32_t msr) {
  uint32_t lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr) : "memory");
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
void CpuMsrWrite(uint32_t msr, uint64_t value) {
  __asm__ volatile("wrmsr"
                   :
                   : "c"(msr), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
                   : "memory");
}

uint64_t CpuDr2Read(void) {
  uint64_t v;
  __asm__ volatile("mov %%dr2, %0" : "=r"(v) : : "memory");
  return v;
}
uint64_t CpuDr3Read(void) {
  uint64_t v;
  __asm__ volatile("mov %%dr3, %0" : "=r"(v) : : "memory");
  return v;
}
uint64_t CpuDr7Read(void) {
  uint64_t v;
  __asm__ volatile("mov %%dr7, %0" : "=r"(v) : : "memory");
  return v;
}
void CpuDr2Write(uint64_t value) { __asm__ volatile("mov %0, %%dr2" : : "r"(value) : "memory"); }
void CpuDr7Write(uint64_t value) { __asm__ volatile("mov %0, %%dr7" : : "r"(value) : "memory"); }
uint64_t CpuCr4Read(void) {
  uint64_t v;
  __asm__ volatile("mov %%cr4, %0" : "=r"(v) : : "memory");
  return v;
}
void CpuCr4Write(uint64_t value) { __asm__ volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

uint16_t CpuDebuggerQuery(void) {
  // The request keeps everything but its result: flags, RBX, RCX, RDX and
  // RSI are saved on the stack and restored inside the one asm statement,
  // so nothing depends on which of them the calling convention preserves.
  // ECX is not set for the request. Only RAX (the result) changes.
  uint32_t si;
  __asm__ volatile(
      "pushfq\n\t"
      "pushq %%rbx\n\t"
      "pushq %%rcx\n\t"
      "pushq %%rdx\n\t"
      "pushq %%rsi\n\t"
      "xorl %%esi, %%esi\n\t"
      "movl $0xBACCD00B, %%eax\n\t"
      "movl $2, %%ebx\n\t"
      "cpuid\n\t"
      "movzwl %%si, %%eax\n\t"
      "popq %%rsi\n\t"
      "popq %%rdx\n\t"
      "popq %%rcx\n\t"
      "popq %%rbx\n\t"
      "popfq"
      : "=a"(si)
      :
      : "memory");
  return static_cast<uint16_t>(si);
}

uint64_t CpuTscRead(void) {
  uint32_t lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi) : : "memory");
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

void CpuPause(void) { __asm__ volatile("pause" : : : "memory"); }

}  // extern "C"
