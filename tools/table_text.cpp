// Text of an HSTI table: check, fields, verdict and hex dump.
#include "tools/table_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace hsti_tools {
namespace {

constexpr size_t kFixedSize = 524;  // up to and including SecurityFeaturesSize
constexpr size_t kIdOffset = 8;
constexpr size_t kIdChars = 256;
constexpr size_t kSizeOffset = 520;

uint16_t Char16At(const Bytes& t, size_t offset) {
  return static_cast<uint16_t>(t[offset] | t[offset + 1] << 8);
}

uint32_t U32At(const Bytes& t, size_t offset) {
  return static_cast<uint32_t>(t[offset] | t[offset + 1] << 8 | t[offset + 2] << 16) |
         static_cast<uint32_t>(t[offset + 3]) << 24;
}

const char* RoleName(uint32_t role) {
  static const char* const kNames[] = {"platform reference", "platform IBV", "implementor OEM",
                                       "implementor ODM"};
  return role >= 1 && role <= 4 ? kNames[role - 1] : "unknown";
}

// 16-bit text up to its zero character or `chars` characters, whichever
// comes first; characters outside printable ASCII as \uXXXX.
std::string Text16(const Bytes& t, size_t offset, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars && offset + 2 * i + 1 < t.size(); i++) {
    const uint16_t c = Char16At(t, offset + 2 * i);
    if (c == 0) return "\"" + out + "\"";
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    }
  }
  return "\"" + out + "\" (no zero character)";
}

std::string Bits(uint8_t v) {
  std::string s;
  for (int b = 7; b >= 0; b--) s += (v >> b) & 1 ? '1' : '0';
  return s;
}

void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

}  // namespace

std::string BrokenTableRule(const Bytes& t) {
  const size_t size = t.size();
  if (size < kFixedSize)
    return "the table is " + std::to_string(size) + " bytes, shorter than its 524-byte fixed part";
  const uint64_t n = U32At(t, kSizeOffset);
  if ((size - kFixedSize) / 3 < n)
    return "SecurityFeaturesSize " + std::to_string(n) + " needs " + std::to_string(3 * n) +
           " bytes of feature arrays, but only " + std::to_string(size - kFixedSize) +
           " bytes follow the fixed part";
  if (U32At(t, 0) != 3) return "Version is " + std::to_string(U32At(t, 0)) + ", not 3";
  const uint32_t role = U32At(t, 4);
  if (role < 1 || role > 4) return "Role is " + std::to_string(role) + ", not 1 to 4";
  bool idEnds = false;
  for (size_t i = 0; i < kIdChars && !idEnds; i++) idEnds = Char16At(t, kIdOffset + 2 * i) == 0;
  if (!idEnds) return "ImplementationID has no terminating zero within its 256 characters";
  const size_t errorOffset = kFixedSize + 3 * n;
  const size_t e = size - errorOffset;
  if (e == 0) return "no room for the error string: the table ends at the feature arrays";
  if (e % 2 != 0)
    return "the error string area is " + std::to_string(e) +
           " bytes, not a whole number of 16-bit characters";
  for (size_t i = 0; i < e / 2; i++)
    if (Char16At(t, errorOffset + 2 * i) == 0) return "";
  return "the error string has no terminating zero inside the table";
}

std::string DecodedTableText(const Bytes& t, const std::string& indent) {
  const char* in = indent.c_str();
  std::string out;
  if (t.size() < kFixedSize) {
    Append(out, "%s(%zu bytes: shorter than the 524-byte fixed part)\n", in, t.size());
    return out;
  }
  const uint32_t role = U32At(t, 4);
  const uint64_t n = U32At(t, kSizeOffset);
  Append(out, "%sversion:           %" PRIu32 "\n", in, U32At(t, 0));
  Append(out, "%srole:              %" PRIu32 " (%s)\n", in, role, RoleName(role));
  out += indent + "implementation ID: " + Text16(t, kIdOffset, kIdChars) + "\n";
  Append(out, "%sfeature bytes:     %" PRIu64 "\n", in, n);
  if ((t.size() - kFixedSize) / 3 < n) {
    Append(out, "%s(the feature arrays do not fit in the table's %zu bytes)\n", in, t.size());
    return out;
  }
  const uint8_t* required = t.data() + kFixedSize;
  const uint8_t* implemented = required + n;
  const uint8_t* verified = implemented + n;
  Append(out, "%sbyte  required     implemented  verified\n", in);
  for (uint64_t i = 0; i < n; i++) {
    Append(out, "%s%4" PRIu64 "  %02x %s  %02x %s  %02x %s\n", in, i, required[i], Bits(required[i]).c_str(),
           implemented[i], Bits(implemented[i]).c_str(), verified[i], Bits(verified[i]).c_str());
  }
  const size_t errorOffset = kFixedSize + 3 * n;
  const size_t e = t.size() - errorOffset;
  out += indent + "error string:      " + Text16(t, errorOffset, e / 2);
  Append(out, " (area of %zu bytes at offset %zu)\n", e, errorOffset);
  return out;
}

Verdict TableVerdict(const Bytes& t, const std::string& indent, std::string* text) {
  const char* in = indent.c_str();
  const uint64_t n = U32At(t, kSizeOffset);
  if (U32At(t, 4) != 1) {
    Append(*text, "%sverdict:           none (only a platform-reference table states required features)\n",
           in);
    return Verdict::NotApplicable;
  }
  if (n == 0) {
    Append(*text, "%sverdict:           none (no feature bytes: nothing to verify)\n", in);
    return Verdict::NothingToVerify;
  }
  const uint8_t* required = t.data() + kFixedSize;
  const uint8_t* implemented = required + n;
  const uint8_t* verified = implemented + n;
  bool pass = true;
  for (uint64_t i = 0; i < n; i++) {
    const uint8_t notImplemented = required[i] & static_cast<uint8_t>(~implemented[i]);
    const uint8_t notVerified = required[i] & static_cast<uint8_t>(~verified[i]);
    if (notImplemented == 0 && notVerified == 0) continue;
    pass = false;
    Append(*text, "%sbyte %" PRIu64 ": required %02x, not implemented %02x, not verified %02x\n", in, i,
           required[i], notImplemented, notVerified);
  }
  Append(
      *text, "%sverdict:           %s\n", in,
      pass ? "PASS (every required feature implemented and verified)" : "FAIL (required features missing)");
  return pass ? Verdict::Pass : Verdict::Fail;
}

std::string HexTableText(const Bytes& t, unsigned index, const std::string& indent) {
  std::string out;
  for (size_t row = 0; row < t.size(); row += 16) {
    Append(out, "%sHEX %u %04zx:", indent.c_str(), index, row);
    for (size_t i = row; i < row + 16 && i < t.size(); i++) Append(out, " %02x", t[i]);
    out += "\n";
  }
  return out;
}

}  // namespace hsti_tools
