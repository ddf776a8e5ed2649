// An HSTI table as text: decoded field by field, and as a hex dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hsti_tools {

// The fields, the three feature arrays bit by bit and the error string,
// each line indented by two blanks. Reads only inside the table.
std::string DecodedTableText(const std::vector<uint8_t>& table);

// Sixteen bytes a line, each line "  OFFS: xx xx ...".
std::string HexTableText(const std::vector<uint8_t>& table);

}  // namespace hsti_tools
