// The emulated platform inside real firmware (EmuPlatformStart): a machine
// of the image's own with the default devices, and pass-through devices that
// put what the driver writes to the UARTs at 0x3F8 and 0x2F8 and to ports
// 0x80 and 0xE0 on the real ports as well, where the serial logs and the
// port trace see it. The emulation image starts it before the driver, and
// the kit's hsti_kit_emu library carries it for other drivers of the
// emulated platform.
#include "e2e/emu_platform.h"

#include "emu/devices/default_devices.h"
#include "emu/machine.h"
#include "emu/port80.h"

namespace {

// A run that would never end (a stop nobody releases, a device that never
// answers) halts the firmware after this many machine accesses; a normal
// start of the print-enabled build takes well under a hundred thousand.
constexpr uint64_t kAccessBudget = 5000000;

// The firmware's console UART, and the second one, where the print-enabled
// build's serial sink writes (e2e/images.cmake).
constexpr uint16_t kUartBase = 0x3F8;
constexpr uint16_t kSecondUartBase = 0x2F8;
constexpr uint16_t kUartLineStatus = 5;

// The machine's record of accesses. The image keeps the first entries only;
// the rest are counted.
constexpr size_t kLogCapacity = 256;
Access gLog[kLogCapacity];

// The real ports, reached with instructions of their own: inside this image
// the processor seam is the emulated machine.
void RealOut(uint16_t port, unsigned width, uint64_t value) {
  if (width == 1) {
    __asm__ volatile("outb %b0, %w1" : : "a"(static_cast<uint8_t>(value)), "Nd"(port) : "memory");
  } else if (width == 2) {
    __asm__ volatile("outw %w0, %w1" : : "a"(static_cast<uint16_t>(value)), "Nd"(port) : "memory");
  } else if (width == 4) {
    __asm__ volatile("outl %0, %w1" : : "a"(static_cast<uint32_t>(value)), "Nd"(port) : "memory");
  }
}

uint8_t RealIn8(uint16_t port) {
  uint8_t v;
  __asm__ volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port) : "memory");
  return v;
}

// A UART (its base port is the device's context): the transmit register and
// the line status go to the real one, so the driver waits on the real
// transmitter. The other registers belong to the firmware; the driver never
// programs them.
uint16_t UartPort(void* context) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(context)); }
uint64_t UartRead(void* context, uint64_t offset, unsigned width) {
  if (offset == kUartLineStatus && width == 1) return RealIn8(UartPort(context) + kUartLineStatus);
  return 0;
}
void UartWrite(void* context, uint64_t offset, unsigned width, uint64_t value) {
  if (offset == 0 && width == 1) RealOut(UartPort(context), 1, value);
}

// Ports 0x80 and 0xE0: every write goes out unchanged, at its own width.
void PortForward(void* context, uint64_t offset, unsigned width, uint64_t value) {
  RealOut(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(context) + offset), width, value);
}

[[noreturn]] void Halt() {
  for (;;) __asm__ volatile("cli; hlt" : : : "memory");
}

bool AttachPassThrough() {
  const MachineDevice uart = {true,     kUartBase, 8, reinterpret_cast<void*>(uintptr_t{kUartBase}),
                              UartRead, UartWrite};
  const MachineDevice second = {
      true, kSecondUartBase, 8, reinterpret_cast<void*>(uintptr_t{kSecondUartBase}), UartRead, UartWrite};
  const MachineDevice post = {true,    emu::kPort80, 1, reinterpret_cast<void*>(uintptr_t{emu::kPort80}),
                              nullptr, PortForward};
  const MachineDevice stop = {true,    emu::kStopPort, 1, reinterpret_cast<void*>(uintptr_t{emu::kStopPort}),
                              nullptr, PortForward};
  return MachineAttach(&uart) && MachineAttach(&second) && MachineAttach(&post) && MachineAttach(&stop);
}

}  // namespace

extern "C" uint8_t EmuPlatformStart(void) {
  MachineReset(gLog, kLogCapacity);
  MachineAttachDefaultDevices();
  if (!AttachPassThrough()) return 0;
  MachineSetBudget(kAccessBudget, Halt);
  return 1;
}
