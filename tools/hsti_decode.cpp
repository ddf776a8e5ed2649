// hsti-decode: reads one HSTI table (a raw binary file, or the "HEX" lines
// that hstidump.efi prints on the console and hsti-run prints), checks it by
// its own reading of the table's validity rule (never the driver's code),
// prints it decoded and gives the HSTI verdict of a platform-reference table:
// every required feature bit must be implemented and verified. It also names
// the driver's port 0x80 codes.
//
// Exit status: 0 the table is valid (3 with --strict when the verdict is not
// a pass), 1 the input or the table is malformed, or a code is unknown,
// 2 a bad command line.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/number.h"
#include "tools/port_codes.h"
#include "tools/table_text.h"

namespace {

using hsti_tools::Bytes;

constexpr size_t kMaxInput = 16 << 20;

struct Options {
  const char* path = nullptr;
  enum { Auto, Binary, Hex } format = Auto;
  long table = -1;  // hex input: the table index; -1 the first one seen
  bool strict = false;
  bool help = false;
  bool codes = false;
  bool codeGiven = false;
  uint32_t code = 0;
};

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: hsti-decode [--binary | --hex] [--table N] [--strict] FILE\n"
      "       hsti-decode --code CODE | --codes\n"
      "Decodes one HSTI table and gives its verdict. FILE (\"-\" for standard input) holds the\n"
      "table's bytes, or \"HEX <table> <offset>: xx ...\" lines as hstidump and hsti-run print them\n"
      "(a console log will do; a \"TABLE <table>: <size> bytes\" line there fixes the table's size).\n"
      "  --binary     FILE is the raw table\n"
      "  --hex        FILE holds hex dump lines (default: detected)\n"
      "  --table N    with several tables in the dump, take table N (default: the first)\n"
      "  --strict     exit 3 unless the verdict is a pass (or the role states no requirements)\n"
      "  --code CODE  name a code the driver writes to port 0x80 (progress or fatal stop)\n"
      "  --codes      list every such code, as Markdown tables\n"
      "  -h, --help   show this text\n"
      "Exit status: 0 valid, 1 malformed input or table (or an unknown code), 2 bad command line,\n"
      "3 with --strict a verdict that is not a pass.\n");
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
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--codes") {
      o.codes = true;
    } else if (a == "--table" || a == "--code") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "hsti-decode: %s needs a number\n", a.c_str());
        return false;
      }
      uint64_t v = 0;
      std::string error;
      if (!hsti_tools::ParseNumber(argv[++i], 0, a == "--table" ? 0x7FFFFFFF : 0xFFFFFFFF, &v, &error)) {
        std::fprintf(stderr, "hsti-decode: %s %s: %s\n", a.c_str(), argv[i], error.c_str());
        return false;
      }
      if (a == "--table") {
        o.table = static_cast<long>(v);
      } else {
        o.codeGiven = true;
        o.code = static_cast<uint32_t>(v);
      }
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "hsti-decode: unknown option %s\n", a.c_str());
      return false;
    } else if (o.path == nullptr) {
      o.path = argv[i];
    } else {
      std::fprintf(stderr, "hsti-decode: one FILE only (%s and %s given)\n", o.path, argv[i]);
      return false;
    }
  }
  if (!o.help && !o.codes && !o.codeGiven && o.path == nullptr) {
    std::fprintf(stderr, "hsti-decode: no FILE given\n");
    return false;
  }
  return true;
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

// Digits of `base` at s[i...]: their value, and i moved past them. False
// without a digit or when the value passes 2^31.
bool Digits(const std::string& s, size_t& i, int base, long& value) {
  const size_t start = i;
  value = 0;
  for (; i < s.size(); i++) {
    const int d = HexDigit(s[i]);
    if (d < 0 || d >= base) break;
    value = value * base + d;
    if (value > 0x7FFFFFFF) return false;
  }
  return i != start;
}

// After blanks, `word` and a blank: where the rest begins, else npos.
size_t AfterWord(const std::string& s, const char* word) {
  const size_t i = s.find_first_not_of(' ');
  const size_t n = std::strlen(word);
  if (i == std::string::npos || s.compare(i, n, word) != 0 || i + n >= s.size() || s[i + n] != ' ')
    return std::string::npos;
  return i + n + 1;
}

enum class HexHead { None, Good, Damaged };

// "HEX <table> <offset>:" at the start of a line (after blanks): the index,
// the offset and where the bytes begin. A line that opens with "HEX " but
// has no such head is damaged.
HexHead HexLineHead(const std::string& s, long& index, long& offset, size_t& rest) {
  size_t i = AfterWord(s, "HEX");
  if (i == std::string::npos) return HexHead::None;
  if (!Digits(s, i, 10, index) || i >= s.size() || s[i] != ' ') return HexHead::Damaged;
  i++;
  if (!Digits(s, i, 16, offset) || i >= s.size() || s[i] != ':') return HexHead::Damaged;
  rest = i + 1;
  return HexHead::Good;
}

// "TABLE <table>: <size> bytes" at the start of a line: the size announced.
bool TableSizeLine(const std::string& s, long& index, long& size) {
  size_t i = AfterWord(s, "TABLE");
  if (i == std::string::npos || !Digits(s, i, 10, index) || s.compare(i, 2, ": ") != 0) return false;
  i += 2;
  return Digits(s, i, 10, size) && s.compare(i, 6, " bytes") == 0;
}

bool LooksLikeHex(const Bytes& data) {
  for (const std::string& line : Lines(data)) {
    long index, offset;
    size_t rest;
    if (HexLineHead(line, index, offset, rest) != HexHead::None) return true;
  }
  return false;
}

// The bytes of one table of a hex dump. The lines must start at offset 0
// and follow each other without a gap or an overlap, and end at the size
// the table's TABLE line announced, when there is one.
bool ParseHex(const Bytes& data, long wanted, Bytes& table, std::string& error) {
  bool any = false;
  std::map<long, long> announced;
  for (const std::string& line : Lines(data)) {
    long index, offset;
    size_t i;
    long size;
    if (TableSizeLine(line, index, size)) {
      const auto [at, fresh] = announced.emplace(index, size);
      if (!fresh && at->second != size) {
        error = "the TABLE lines of table " + std::to_string(index) + " announce " +
                std::to_string(at->second) + " and " + std::to_string(size) + " bytes";
        return false;
      }
      continue;
    }
    const HexHead head = HexLineHead(line, index, offset, i);
    if (head == HexHead::None) continue;
    if (head == HexHead::Damaged) {
      error = "hex dump: a damaged HEX line header: \"" + line + "\"";
      return false;
    }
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
  const auto size = announced.find(wanted);
  if (size != announced.end() && static_cast<size_t>(size->second) != table.size()) {
    error = "hex dump of table " + std::to_string(wanted) + ": its HEX lines hold " +
            std::to_string(table.size()) + " bytes, its TABLE line announced " +
            std::to_string(size->second) +
            (table.size() < static_cast<size_t>(size->second) ? " (the dump stops early)" : "");
    return false;
  }
  return true;
}

int NameCode(uint32_t code) {
  const hsti_tools::PortCode* c = hsti_tools::FindPortCode(code);
  if (c == nullptr) {
    std::printf("0x%08" PRIX32 ": not a code of this driver\n", code);
    return 1;
  }
  std::printf("0x%08" PRIX32 "  %s%s: %s\n", code, c->stop ? "stop code: " : "", c->where, c->what);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr, "(hsti-decode --help shows the usage)\n");
    return 2;
  }
  if (options.help) {
    Usage(stdout);
    return 0;
  }
  if (options.codes) {
    std::printf("%s\n%s", hsti_tools::PortCodeTable(false).c_str(), hsti_tools::PortCodeTable(true).c_str());
    return 0;
  }
  if (options.codeGiven) return NameCode(options.code);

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

  const std::string broken = hsti_tools::BrokenTableRule(table);
  if (!broken.empty()) {
    std::fprintf(stderr, "hsti-decode: invalid table: %s\n", broken.c_str());
    return 1;
  }
  std::printf("valid:             yes\n");
  std::fputs(hsti_tools::DecodedTableText(table, "").c_str(), stdout);
  std::string verdictText;
  const hsti_tools::Verdict verdict = hsti_tools::TableVerdict(table, "", &verdictText);
  std::fputs(verdictText.c_str(), stdout);
  const bool acceptable =
      verdict == hsti_tools::Verdict::Pass || verdict == hsti_tools::Verdict::NotApplicable;
  return options.strict && !acceptable ? 3 : 0;
}
