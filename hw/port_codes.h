// The progress and stop codes the driver writes to port 0x80, one constant
// for each row of hw/port_codes.def: kProgress... and kStop... names with
// the code of their row.
#pragma once

#include <stdint.h>

#define PORT_PROGRESS(code, name, where, what) inline constexpr uint32_t name = code;
#define PORT_STOP(code, name, where, what) inline constexpr uint32_t name = code;
#include "hw/port_codes.def"
#undef PORT_PROGRESS
#undef PORT_STOP
