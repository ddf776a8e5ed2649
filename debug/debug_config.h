// Build-time settings of debug print and its sinks. The production image
// keeps these values; test-only targets build the code under test again with
// other values given as -D definitions.
#pragma once

#include <stdint.h>

#ifndef HSTI_PCD_DEBUG_PRINT_ENABLE
#define HSTI_PCD_DEBUG_PRINT_ENABLE 0
#endif
#ifndef HSTI_PCD_DEBUG_SINK_ENABLE
#define HSTI_PCD_DEBUG_SINK_ENABLE 1
#endif
#ifndef HSTI_PCD_DEBUG_PRINT_FILTER
#define HSTI_PCD_DEBUG_PRINT_FILTER 0x100401008A300408ULL
#endif
#ifndef HSTI_PCD_PORT_SINK_IO_PORT
#define HSTI_PCD_PORT_SINK_IO_PORT 0x0080
#endif
#ifndef HSTI_PCD_DEBUG_SERIAL_BASE
#define HSTI_PCD_DEBUG_SERIAL_BASE 0x3F8ULL
#endif

inline constexpr uint8_t PcdDebugPrintEnable = HSTI_PCD_DEBUG_PRINT_ENABLE;
inline constexpr uint8_t PcdDebugSinkEnable = HSTI_PCD_DEBUG_SINK_ENABLE;
inline constexpr uint64_t PcdDebugPrintFilter = HSTI_PCD_DEBUG_PRINT_FILTER;
inline constexpr uint16_t PcdPortSinkIoPort = HSTI_PCD_PORT_SINK_IO_PORT;
inline constexpr uint64_t PcdDebugSerialBase = HSTI_PCD_DEBUG_SERIAL_BASE;
