// Decoded and hex text of an HSTI table.
#include "tools/table_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hsti/hsti.h"

namespace hsti_tools {
namespace {

const char* RoleName(uint32_t role) {
  switch (role) {
    case 1:
      return "platform reference";
    case 2:
      return "platform IBV";
    case 3:
      return "implementor OEM";
    case 4:
      return "implementor ODM";
    default:
      return "unknown";
  }
}

uint16_t Char16At(const std::vector<uint8_t>& t, size_t offset) {
  return static_cast<uint16_t>(t[offset] | (t[offset + 1] << 8));
}

// 16-bit text up to its zero character or `chars` characters, whichever
// comes first; characters outside printable ASCII as \uXXXX.
std::string Text16(const std::vector<uint8_t>& t, size_t offset, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars && offset + 2 * i + 1 < t.size(); i++) {
    const uint16_t c = Char16At(t, offset + 2 * i);
    if (c == 0) return out;
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    }
  }
  return out + " (no zero character)";
}

std::string Bits(uint8_t v) {
  std::string s;
  for (int b = 7; b >= 0; b--) s += (v >> b) & 1 ? '1' : '0';
  return s;
}

void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* format, ...) {
  char line[640];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

}  // namespace

std::string DecodedTableText(const std::vector<uint8_t>& t) {
  std::string out;
  if (t.size() < sizeof(ADAPTER_INFO_PLATFORM_SECURITY)) {
    Append(out, "  (%zu bytes: shorter than the 524-byte fixed part)\n", t.size());
    return out;
  }
  ADAPTER_INFO_PLATFORM_SECURITY h;
  std::memcpy(&h, t.data(), sizeof h);
  Append(out, "  valid:             %s\n", HstiCheckTable(t.data(), t.size()) ? "yes" : "NO");
  Append(out, "  version:           %" PRIu32 "\n", h.Version);
  Append(out, "  role:              %" PRIu32 " (%s)\n", h.Role, RoleName(h.Role));
  out += "  implementation ID: \"" + Text16(t, 8, 256) + "\"\n";
  const uint64_t n = h.SecurityFeaturesSize;
  Append(out, "  feature bytes:     %" PRIu64 "\n", n);
  if ((t.size() - 524) / 3 < n) {
    Append(out, "  (the feature arrays do not fit in %zu bytes)\n", t.size());
    return out;
  }
  const uint8_t* required = t.data() + 524;
  const uint8_t* implemented = required + n;
  const uint8_t* verified = implemented + n;
  out += "  byte  required  implemented  verified\n";
  for (uint64_t i = 0; i < n; i++) {
    Append(out, "  %4" PRIu64 "  %s  %s     %s\n", i, Bits(required[i]).c_str(), Bits(implemented[i]).c_str(),
           Bits(verified[i]).c_str());
  }
  for (uint64_t i = 0; i < n; i++) {
    for (int b = 0; b < 8; b++) {
      const uint8_t m = static_cast<uint8_t>(1u << b);
      if (((required[i] | implemented[i] | verified[i]) & m) == 0) continue;
      Append(out, "  byte %" PRIu64 " bit %d: required %-3s implemented %-3s verified %s\n", i, b,
             required[i] & m ? "yes" : "no", implemented[i] & m ? "yes" : "no",
             verified[i] & m ? "yes" : "no");
    }
  }
  const size_t errorOffset = 524 + 3 * n;
  out += "  error string:      \"" + Text16(t, errorOffset, (t.size() - errorOffset) / 2) + "\"";
  Append(out, " (area of %zu bytes at offset %zu)\n", t.size() - errorOffset, errorOffset);
  return out;
}

std::string HexTableText(const std::vector<uint8_t>& t) {
  std::string out;
  for (size_t row = 0; row < t.size(); row += 16) {
    Append(out, "  %04zx:", row);
    for (size_t i = row; i < row + 16 && i < t.size(); i++) Append(out, " %02x", t[i]);
    out += "\n";
  }
  return out;
}

}  // namespace hsti_tools
