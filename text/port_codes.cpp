// The table of port 0x80 code names, compiled from hw/port_codes.def.
#include "text/port_codes.h"

#include <cinttypes>
#include <cstdio>

namespace hsti_tools {
namespace {

const PortCode kPortCodes[] = {
#define PORT_PROGRESS(code, name, where, what) {code, false, where, what},
#define PORT_STOP(code, name, where, what) {code, true, where, what},
#include "hw/port_codes.def"
#undef PORT_PROGRESS
#undef PORT_STOP
};

std::string Name(const PortCode* c) { return std::string(c->where) + ": " + c->what; }

}  // namespace

const PortCode* PortCodes(size_t* count) {
  *count = sizeof kPortCodes / sizeof kPortCodes[0];
  return kPortCodes;
}

const PortCode* FindPortCode(uint32_t code) {
  for (const PortCode& c : kPortCodes) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

std::string StopName(uint32_t code) {
  const PortCode* c = FindPortCode(code);
  return c != nullptr && c->stop ? Name(c) : "unknown stop code";
}

std::string ProgressName(uint32_t code) {
  const PortCode* c = FindPortCode(code);
  return c != nullptr && !c->stop ? Name(c) : "";
}

std::string PortCodeTable(bool stops) {
  std::string out =
      stops ? "| Stop code | Where | What |\n|---|---|---|\n" : "| Code | Where | What |\n|---|---|---|\n";
  for (const PortCode& c : kPortCodes) {
    if (c.stop != stops) continue;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08" PRIX32, c.code);
    out += std::string("| ") + code + " | " + c.where + " | " + c.what + " |\n";
  }
  return out;
}

}  // namespace hsti_tools
