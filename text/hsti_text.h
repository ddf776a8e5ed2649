// The words the tools use for an HSTI table, in one place: the table's
// validity rule (read here on its own, never from the driver), its fields and
// feature bytes, the verdict of a platform-reference table and its hex lines.
// Freestanding (<stdint.h>, <stddef.h> only, no allocation), so that the host
// tools (hsti-decode, hsti-run) and the shell application hstiview.efi say
// exactly the same. Every function reads only inside the table it is given.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hsti_text {

// ADAPTER_INFO_PLATFORM_SECURITY, byte-packed: Version (u32) at 0, Role (u32)
// at 4, ImplementationID (256 16-bit characters) at 8, SecurityFeaturesSize
// n (u32) at 520, then the required, implemented and verified arrays of n
// bytes each from 524 on, and the error string to the end of the table.
inline constexpr uint64_t kVersionOffset = 0;
inline constexpr uint64_t kRoleOffset = 4;
inline constexpr uint64_t kIdOffset = 8;
inline constexpr uint64_t kIdChars = 256;
inline constexpr uint64_t kFeatureSizeOffset = 520;
inline constexpr uint64_t kFixedSize = 524;

// The most characters of one 16-bit string a line prints (the 256 of an
// ImplementationID fit); the line says how many more there are.
inline constexpr uint64_t kPrintedChars = 512;
// Bytes of an error string area beyond its string and zero character from
// which the fields say that the area is far larger than its string.
inline constexpr uint64_t kUnusedErrorArea = 4096;

// A table as the reader holds it: its bytes and how many there are.
struct Table {
  const uint8_t* bytes;
  uint64_t size;
};

// Little-endian fields at any offset; the caller keeps them inside the table.
uint16_t Char16At(Table t, uint64_t offset);
uint32_t U32At(Table t, uint64_t offset);

// The name of a role value: "platform reference" for 1 ... "unknown".
const char* RoleName(uint32_t role);

// Where the text goes: pieces of lines, each line ended by '\n'.
struct Sink {
  void (*write)(void* context, const char* text, size_t length);
  void* context;
};

// One line, built piece by piece behind an indent and handed to the sink by
// End() (in several pieces when it outgrows the buffer: nothing is cut).
class Line {
 public:
  Line(const Sink& sink, const char* indent);
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& Str(const char* text);
  Line& Chr(char c);
  Line& Dec(uint64_t value, unsigned width = 0);  // right-aligned in `width` columns
  Line& Hex(uint64_t value, unsigned digits);     // lower case, at least `digits` digits
  Line& Bits(uint8_t value);                      // eight 0/1 digits, bit 7 first
  // 16-bit text at `offset`, up to its zero character or `chars`
  // characters: in quotes, with " (no zero character)" behind when it has
  // none; a quote or backslash escaped with a backslash, characters outside
  // printable ASCII as \uXXXX. At most kPrintedChars characters, then how
  // many more there are.
  Line& Text16(Table t, uint64_t offset, uint64_t chars);
  // The same characters, all of them, as the inside of a JSON string (no
  // quotes).
  Line& Json16(Table t, uint64_t offset, uint64_t chars);
  void End();

 private:
  void Flush();
  const Sink& sink_;
  char buffer_[256];
  size_t used_ = 0;
};

// The rules of the table check, in the order it tests them; Holds when the
// table breaks none.
enum class Rule : uint8_t {
  Holds,
  FixedPart,          // shorter than the 524-byte fixed part
  FeatureArrays,      // the three feature arrays do not fit
  Version,            // Version is not 3
  Role,               // Role is not 1 to 4
  IdUnterminated,     // no zero character within ImplementationID's 256
  NoErrorArea,        // the table ends at the feature arrays
  OddErrorArea,       // the error string area is an odd number of bytes
  ErrorUnterminated,  // no zero character in the error string area
};

Rule BrokenRule(Table t);

// The words for a broken rule, e.g. "Version is 2, not 3".
void RuleText(Line& line, Rule rule, Table t);

// "valid:             yes", "... no: <rule>", or "... unconfirmed: ..." for a
// table that breaks no rule but whose size nothing confirmed (a hex dump
// without its TABLE line). Returns the broken rule.
Rule WriteValid(const Sink& sink, const char* indent, Table t, bool sizeConfirmed);

// The fields and the feature arrays (hex and bits), one per line; of a table
// too short for them, what does not fit.
void WriteFields(const Sink& sink, const char* indent, Table t);

enum class Verdict : uint8_t {
  Pass,             // every required feature implemented and verified
  Fail,             // some required feature not implemented or not verified
  NothingToVerify,  // a platform-reference table without feature bytes
  NotApplicable,    // another role: such a table states no requirements
};

// The verdict of a table that breaks no rule.
Verdict TableVerdict(Table t);

// Its lines: each byte whose required bits are not all implemented and
// verified, then the verdict line. Returns the verdict.
Verdict WriteVerdict(const Sink& sink, const char* indent, Table t);

// Sixteen bytes a line: "<indent>HEX <index> <offset>: xx xx ..." (the lines
// hsti-decode reads back).
void WriteHex(const Sink& sink, const char* indent, uint64_t index, Table t);

}  // namespace hsti_text
