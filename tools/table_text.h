// An HSTI table as text: what its check finds, its fields, the verdict of a
// platform-reference table, and its hex dump in the "HEX <table> <offset>:"
// lines that hsti-decode reads back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hsti_tools {

using Bytes = std::vector<uint8_t>;

// The first rule of the table check that the table breaks, in the order the
// check tests them, or "" when it breaks none. Reads only inside the table.
std::string BrokenTableRule(const Bytes& table);

// The fields and the feature arrays (hex and bits), one per line behind
// `indent`; of a table too short for them, what does not fit. Reads only
// inside the table.
std::string DecodedTableText(const Bytes& table, const std::string& indent);

enum class Verdict {
  Pass,             // every required feature implemented and verified
  Fail,             // some required feature not implemented or not verified
  NothingToVerify,  // a platform-reference table without feature bytes
  NotApplicable,    // another role: such a table states no requirements
};

// The verdict of a table that passed the check, and its lines: each
// required bit not implemented or not verified, then the verdict line.
Verdict TableVerdict(const Bytes& table, const std::string& indent, std::string* text);

// Sixteen bytes a line: "<indent>HEX <index> <offset>: xx xx ...".
std::string HexTableText(const Bytes& table, unsigned index, const std::string& indent);

}  // namespace hsti_tools
