// The names of the codes on port 0x80, from the one table of them
// (hw/port_codes.def).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hsti_tools {

struct PortCode {
  uint32_t code;
  bool stop;          // a fatal stop code, else a progress code
  const char* where;  // the step or module that writes it
  const char* what;   // what it means there
};

// Every code of the table, in its order.
const PortCode* PortCodes(size_t* count);
// The entry for `code`, or null.
const PortCode* FindPortCode(uint32_t code);

// "where: what" of a stop code, or "unknown stop code".
std::string StopName(uint32_t code);
// "where: what" of a progress code, or "" for a code that is not one.
std::string ProgressName(uint32_t code);

// The table as Markdown: a header row and one row per code of the kind
// asked for, "| 0x00090869 | S3 save start-up | MSR ... |".
std::string PortCodeTable(bool stops);

}  // namespace hsti_tools
