// The decoder that tests use to read debug text back from the access record.
#include "emu/debug_text.h"

#include <gtest/gtest.h>

#include "emu/platform.h"
#include "hw/processor.h"

namespace {

using Messages = std::vector<std::string>;

void Frame(uint16_t port, const std::string& text) {
  CpuIoWrite32(port, 0x5F535452);
  for (char c : text) CpuIoWrite8(port, static_cast<uint8_t>(c));
  CpuIoWrite32(port, 0x5F454E44);
}

TEST(DebugText, DecodesWholeFramesOnly) {
  emu::Platform platform;
  MachineLogClear();
  CpuIoWrite8(0x80, 'x');          // a byte outside a frame
  CpuIoWrite32(0x80, 0xB000A5C4);  // a progress code
  Frame(0x80, "one\r\n");
  Frame(0x80, "");
  // A frame broken off by a new start marker is dropped; other widths and
  // values inside a frame are not text.
  CpuIoWrite32(0x80, 0x5F535452);
  CpuIoWrite8(0x80, 'l');
  CpuIoWrite32(0x80, 0x5F535452);
  CpuIoWrite8(0x80, 't');
  CpuIoWrite16(0x80, 0x4141);
  CpuIoWrite32(0x80, 0x12345678);
  CpuIoWrite8(0x81, 'z');
  CpuIoWrite8(0x80, 'w');
  CpuIoWrite32(0x80, 0x5F454E44);
  Frame(0x84, "elsewhere");
  // A frame the record ends in is left out.
  CpuIoWrite32(0x80, 0x5F535452);
  CpuIoWrite8(0x80, 'u');

  EXPECT_EQ(emu::DebugMessages(), (Messages{"one\r\n", "", "tw"}));
  EXPECT_EQ(emu::DebugText(), "one\r\ntw");
  EXPECT_EQ(emu::DebugMessages(0x84), Messages{"elsewhere"});
}

TEST(DebugText, UartTextIsWhatTheTransmitRegisterGot) {
  emu::Platform platform;
  MachineLogClear();
  CpuIoWrite8(0x3F8, 'h');
  CpuIoWrite8(0x3F9, 'n');  // another register
  CpuIoWrite16(0x3F8, 0x4242);
  CpuIoWrite8(0x3F8, 'i');
  CpuIoWrite8(0x2F8, 'o');
  EXPECT_EQ(emu::UartText(), "hi");
  EXPECT_EQ(emu::UartText(0x2F8), "o");
}

}  // namespace
