// An HSTI table as text for the host tools: the words of text/hsti_text.h
// as strings, and the table as JSON (hsti-decode --json).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text/hsti_text.h"

namespace hsti_tools {

using Bytes = std::vector<uint8_t>;
using hsti_text::Verdict;

// The first rule of the table check that the table breaks, in the order the
// check tests them, or "" when it breaks none.
std::string BrokenTableRule(const Bytes& table);

// The "valid:" line (yes, no: <rule>, or unconfirmed when nothing confirmed
// the table's size).
std::string ValidText(const Bytes& table, const std::string& indent, bool sizeConfirmed);

// The fields and the feature arrays (hex and bits), one per line behind
// `indent`; of a table too short for them, what does not fit.
std::string DecodedTableText(const Bytes& table, const std::string& indent);

// The verdict of a table that passed the check, and its lines: each
// required bit not implemented or not verified, then the verdict line.
Verdict TableVerdict(const Bytes& table, const std::string& indent, std::string* text);

// Sixteen bytes a line: "<indent>HEX <index> <offset>: xx xx ...".
std::string HexTableText(const Bytes& table, unsigned index, const std::string& indent);

// What was read and how, for the JSON record.
struct TableSource {
  const char* kind;    // "raw file" or "hex dump"
  long index;          // the hex dump's table index, -1 for a raw file
  bool sizeConfirmed;  // a raw file, or a TABLE line gave the size
};

// One JSON object: the source, the check (rule, its words, the size's
// confirmation, valid), the fields as far as they fit, the feature arrays,
// and the verdict with the bits missing from each byte (null for a table that
// breaks a rule), in the words of the text: a feature byte as the string of
// its two hex digits, the verdict as the text's verdict line names it (in
// lower case). Ends with a newline.
std::string TableJson(const Bytes& table, const TableSource& source);

}  // namespace hsti_tools
