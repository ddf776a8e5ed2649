// hsti-decode: reads one HSTI table (a raw binary file, or the "HEX" lines
// that hstidump.efi prints on the console), checks it by the driver's own
// validity rule, prints it decoded and gives the HSTI verdict of a
// platform-reference table: every required feature bit must be implemented
// and verified.
//
// Exit status: 0 the table is valid (3 with --strict when the verdict
// fails), 1 the input or the table is malformed, 2 a bad command line.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hsti/hsti.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFixedSize = sizeof(ADAPTER_INFO_PLATFORM_SECURITY);  // 524
constexpr size_t kMaxInput = 16 << 20;

struct Options {
  const char* path = nullptr;
  enum { Auto, Binary, Hex } format = Auto;
  long table = -1;  // hex input: the table index; -1 the first one seen
  bool strict = false;
};

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: hsti-decode [--binary | --hex] [--table N] [--strict] FILE\n"
      "Decodes one HSTI table and gives its verdict. FILE (\"-\" for standard input) holds the\n"
      "table's bytes, or hstidump's \"HEX <table> <offset>: xx ...\" lines (a console log will do).\n"
      "  --binary    FILE is the raw table\n"
      "  --hex       FILE holds hex dump lines (default: detected)\n"
      "  --table N   with several tables in the dump, take table N (default: the first)\n"
      "  --strict    exit 3 when the verdict fails\n");
}

bool ReadAll(const char* path, Bytes& data, std::string& error) {
  FILE* f = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
  if (f == nullptr) {
    error = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (data.size() + n > kMaxInput) {
      error = "input larger than 16 MiB";
      if (f != stdin) std::fclose(f);
      return false;
    }
    data.insert(data.end(), chunk, chunk + n);
  }
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) error = std::string("cannot read ") + path;
  return !failed;
}

// One line of a console log without its terminal control sequences and CRs.
std::string CleanLine(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= 'a' && line[i] <= 'z')))
        i++;
      continue;
    }
    if (line[i] != '\r') out += line[i];
  }
  return out;
}

std::vector<std::string> Lines(const Bytes& data) {
  std::vector<std::string> lines;
  std::string line;
  for (uint8_t c : data) {
    if (c == '\n') {
      lines.push_back(CleanLine(line));
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) lines.push_back(CleanLine(line));
  return lines;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "HEX <table> <offset>:" at the start of a line (after blanks): the index,
// the offset and where the bytes begin. False for any other line.
bool HexLineHead(const std::string& s, long& index, long& offset, size_t& rest) {
  size_t i = s.find_first_not_of(' ');
  if (i == std::string::npos || s.compare(i, 4, "HEX ") != 0) return false;
  i += 4;
  char* end = nullptr;
  index = std::strtol(s.c_str() + i, &end, 10);
  if (end == s.c_str() + i || *end != ' ' || index < 0) return false;
  i = static_cast<size_t>(end - s.c_str()) + 1;
  offset = std::strtol(s.c_str() + i, &end, 16);
  if (end == s.c_str() + i || *end != ':' || offset < 0) return false;
  rest = static_cast<size_t>(end - s.c_str()) + 1;
  return true;
}

bool LooksLikeHex(const Bytes& data) {
  for (const std::string& line : Lines(data)) {
    long index, offset;
    size_t rest;
    if (HexLineHead(line, index, offset, rest)) return true;
  }
  return false;
}

// The bytes of one table of a hex dump. The lines must start at offset 0
// and follow each other without a gap or an overlap.
bool ParseHex(const Bytes& data, long wanted, Bytes& table, std::string& error) {
  bool any = false;
  for (const std::string& line : Lines(data)) {
    long index, offset;
    size_t i;
    if (!HexLineHead(line, index, offset, i)) continue;
    if (wanted < 0) wanted = index;
    if (index != wanted) continue;
    any = true;
    if (static_cast<size_t>(offset) != table.size()) {
      error = "hex dump of table " + std::to_string(wanted) + ": a line at offset " + std::to_string(offset) +
              " where offset " + std::to_string(table.size()) + " was due";
      return false;
    }
    while (i < line.size()) {
      if (line[i] == ' ') {
        i++;
        continue;
      }
      const int hi = HexDigit(line[i]);
      const int lo = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
      if (hi < 0 || lo < 0 || (i + 2 < line.size() && line[i + 2] != ' ')) {
        error = "hex dump: not a byte at offset " + std::to_string(offset) + ": \"" + line + "\"";
        return false;
      }
      table.push_back(static_cast<uint8_t>(hi << 4 | lo));
      i += 2;
    }
  }
  if (!any) {
    error = wanted < 0 ? "no HEX lines in the input" : "no HEX lines of table " + std::to_string(wanted);
    return false;
  }
  return true;
}

uint16_t Char16At(const Bytes& t, size_t offset) {
  return static_cast<uint16_t>(t[offset] | t[offset + 1] << 8);
}
uint32_t U32At(const Bytes& t, size_t offset) {
  return static_cast<uint32_t>(t[offset] | t[offset + 1] << 8 | t[offset + 2] << 16) |
         static_cast<uint32_t>(t[offset + 3]) << 24;
}

// The first rule of the driver's validity check that the table breaks, in
// the order the driver tests them, or "" when it breaks none. Reads only
// inside the table.
std::string FirstBrokenRule(const Bytes& t) {
  const size_t size = t.size();
  if (size < kFixedSize)
    return "the table is " + std::to_string(size) + " bytes, shorter than its 524-byte fixed part";
  const uint64_t n = U32At(t, 520);
  if ((size - kFixedSize) / 3 < n)
    return "SecurityFeaturesSize " + std::to_string(n) + " needs " + std::to_string(3 * n) +
           " bytes of feature arrays, but only " + std::to_string(size - kFixedSize) +
           " bytes follow the fixed part";
  if (U32At(t, 0) != kHstiTableVersion) return "Version is " + std::to_string(U32At(t, 0)) + ", not 3";
  const uint32_t role = U32At(t, 4);
  if (role < kHstiRolePlatformReference || role > kHstiRoleImplementorOdm)
    return "Role is " + std::to_string(role) + ", not 1 to 4";
  bool idEnds = false;
  for (size_t i = 0; i < kHstiImplementationIdChars && !idEnds; i++) idEnds = Char16At(t, 8 + 2 * i) == 0;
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

std::string Text16(const Bytes& t, size_t offset, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars && offset + 2 * i + 1 < t.size(); i++) {
    const uint16_t c = Char16At(t, offset + 2 * i);
    if (c == 0) break;
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    }
  }
  return out;
}

const char* RoleName(uint32_t role) {
  static const char* const kNames[] = {"platform reference", "platform IBV", "implementor OEM",
                                       "implementor ODM"};
  return role >= 1 && role <= 4 ? kNames[role - 1] : "unknown";
}

std::string Bits(uint8_t v) {
  std::string s;
  for (int b = 7; b >= 0; b--) s += (v >> b) & 1 ? '1' : '0';
  return s;
}

// Prints the decoded table; returns whether the verdict passes (true for
// tables of other roles, which state no requirements).
bool PrintDecoded(const Bytes& t) {
  const uint32_t role = U32At(t, 4);
  const size_t n = U32At(t, 520);
  std::printf("version:           %" PRIu32 "\n", U32At(t, 0));
  std::printf("role:              %" PRIu32 " (%s)\n", role, RoleName(role));
  std::printf("implementation ID: \"%s\"\n", Text16(t, 8, kHstiImplementationIdChars).c_str());
  std::printf("feature bytes:     %zu\n", n);
  const uint8_t* required = t.data() + kFixedSize;
  const uint8_t* implemented = required + n;
  const uint8_t* verified = implemented + n;
  std::printf("byte  required  implemented  verified\n");
  for (size_t i = 0; i < n; i++)
    std::printf("%4zu  %02x %s  %02x %s  %02x %s\n", i, required[i], Bits(required[i]).c_str(),
                implemented[i], Bits(implemented[i]).c_str(), verified[i], Bits(verified[i]).c_str());
  const size_t errorOffset = kFixedSize + 3 * n;
  std::printf("error string:      \"%s\" (%zu bytes at offset %zu)\n",
              Text16(t, errorOffset, (t.size() - errorOffset) / 2).c_str(), t.size() - errorOffset,
              errorOffset);

  if (role != kHstiRolePlatformReference) {
    std::printf("verdict:           none (only a platform-reference table states required features)\n");
    return true;
  }
  bool pass = true;
  for (size_t i = 0; i < n; i++) {
    const uint8_t notImplemented = required[i] & static_cast<uint8_t>(~implemented[i]);
    const uint8_t notVerified = required[i] & static_cast<uint8_t>(~verified[i]);
    if (notImplemented == 0 && notVerified == 0) continue;
    pass = false;
    std::printf("byte %zu: required %02x, not implemented %02x, not verified %02x\n", i, required[i],
                notImplemented, notVerified);
  }
  std::printf("verdict:           %s\n", pass ? "PASS (every required feature implemented and verified)"
                                              : "FAIL (required features missing)");
  return pass;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--binary") {
      o.format = Options::Binary;
    } else if (a == "--hex") {
      o.format = Options::Hex;
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "--table" && i + 1 < argc) {
      char* end = nullptr;
      o.table = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || o.table < 0) return false;
    } else if (a == "--help" || a == "-h") {
      return false;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      return false;
    } else if (o.path == nullptr) {
      o.path = argv[i];
    } else {
      return false;
    }
  }
  return o.path != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    Usage(stderr);
    return 2;
  }
  Bytes input;
  std::string error;
  if (!ReadAll(options.path, input, error)) {
    std::fprintf(stderr, "hsti-decode: %s\n", error.c_str());
    return 1;
  }
  const bool hex = options.format == Options::Hex || (options.format == Options::Auto && LooksLikeHex(input));
  Bytes table;
  if (hex) {
    if (!ParseHex(input, options.table, table, error)) {
      std::fprintf(stderr, "hsti-decode: %s\n", error.c_str());
      return 1;
    }
  } else {
    table = std::move(input);
  }
  std::printf("table:             %zu bytes (%s)\n", table.size(), hex ? "hex dump" : "binary");

  const std::string broken = FirstBrokenRule(table);
  const bool valid = HstiCheckTable(table.data(), table.size()) != FALSE;
  if (valid != broken.empty()) {
    std::fprintf(stderr, "hsti-decode: the driver's rule says %s, this decoder %s\n",
                 valid ? "valid" : "invalid", broken.empty() ? "found nothing wrong" : broken.c_str());
    return 1;
  }
  if (!valid) {
    std::fprintf(stderr, "hsti-decode: invalid table: %s\n", broken.c_str());
    return 1;
  }
  std::printf("valid:             yes (the driver's rule)\n");
  const bool pass = PrintDecoded(table);
  return options.strict && !pass ? 3 : 0;
}
