// hsti-decode: reads one HSTI table (a raw file of its bytes, or the "HEX"
// lines that hstidump.efi, hstiview.efi and hsti-run print, in a console log
// or on their own), checks it by its own reading of the table's validity rule
// (never the driver's code), prints it decoded (or as JSON) and gives the
// HSTI verdict of a platform-reference table: every required feature bit must
// be implemented and verified. It also names the driver's port 0x80 codes.
//
// It says "valid: yes" only for what it could confirm: a hex dump's size must
// be given by the dump's "TABLE <n>: <size> bytes" line, since a dump cut at
// a line boundary reads as a shorter table that may well pass the rule.
//
// Exit status: 0 the table is valid, 1 the input or the table is malformed
// (or a code is unknown), 2 a bad command line, 3 with --strict a verdict
// that is not a pass, 4 the table breaks no rule but nothing confirms its
// size.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hsti_version.h"
#include "text/number.h"
#include "text/port_codes.h"
#include "text/table_text.h"

namespace {

using hsti_tools::Bytes;
using hsti_tools::Verdict;

constexpr size_t kMaxInput = 16 << 20;
constexpr long kMaxNumber = 0x7FFFFFFF;  // table indices and sizes in the text
constexpr size_t kQuotedLine = 80;       // characters of an input line in a message

constexpr int kExitValid = 0;
constexpr int kExitMalformed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStrict = 3;
constexpr int kExitUnconfirmed = 4;

struct Options {
  const char* path = nullptr;
  enum { Auto, Raw, Hex } format = Auto;
  long table = -1;  // hex input: the table index; -1 the first one seen
  bool strict = false;
  bool json = false;
  bool codes = false;
  bool codeGiven = false;
  uint32_t code = 0;
};

void Usage(FILE* out) {
  std::fprintf(
      out,
      "usage: hsti-decode [--raw | --hex] [--table N] [--strict] [--json] FILE\n"
      "       hsti-decode --code CODE | --codes\n"
      "Decodes one HSTI table, checks it and gives its verdict. FILE (\"-\" for standard input) holds\n"
      "the table's bytes, or \"HEX <table> <offset>: xx ...\" lines as hstidump.efi, hstiview.efi and\n"
      "hsti-run print them (a console log will do). The dump's \"TABLE <table>: <size> bytes\" line\n"
      "confirms the table's size; without it the table is decoded but not called valid.\n"
      "  --raw        FILE is the table's bytes (default: a file holding a zero byte; a text file\n"
      "               must hold HEX lines); --binary is the same\n"
      "  --hex        FILE holds HEX lines, whatever else it holds\n"
      "  --table N    with several tables in the dump, take table N (default: the first)\n"
      "  --strict     exit 3 unless the verdict is a pass (or the role states no requirements)\n"
      "  --json       print the result as one JSON object in the words of the text: the fields, the\n"
      "               feature bytes (as strings of two hex digits), the broken rule if any, the size's\n"
      "               confirmation, valid and the verdict; an input without a table gives its error,\n"
      "               valid false and verdict null\n"
      "  --code CODE  name a code the driver writes to port 0x80 (progress or fatal stop)\n"
      "  --codes      list every such code, as Markdown tables\n"
      "  --version    print the version\n"
      "  -h, --help   show this text\n"
      "Exit status: 0 valid, 1 malformed input or table (or an unknown code), 2 bad command line,\n"
      "3 with --strict a verdict that is not a pass, 4 no rule broken but the size unconfirmed.\n");
}

bool Has(int argc, char** argv, const char* a, const char* b = nullptr) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], a) == 0 || (b != nullptr && std::strcmp(argv[i], b) == 0)) return true;
  }
  return false;
}

// What was wrong with the command line, for its one line on standard error.
__attribute__((format(printf, 2, 3))) void Say(std::string& why, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  why = text;
}

bool Parse(int argc, char** argv, Options& o, std::string& why) {
  std::vector<std::string> seen;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const bool option = a.size() > 1 && a[0] == '-';
    if (option) {
      const std::string name = a == "--binary" ? "--raw" : a;
      for (const std::string& s : seen) {
        if (s == name) {
          Say(why, "%s given twice%s", name.c_str(),
              Has(argc, argv, "--binary") ? " (--binary is --raw)" : "");
          return false;
        }
      }
      seen.push_back(name);
    }
    if (a == "--raw" || a == "--binary") {
      o.format = Options::Raw;
    } else if (a == "--hex") {
      o.format = Options::Hex;
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--codes") {
      o.codes = true;
    } else if (a == "--table" || a == "--code") {
      if (i + 1 >= argc) {
        Say(why, "%s needs a number", a.c_str());
        return false;
      }
      uint64_t v = 0;
      std::string error;
      if (!hsti_tools::ParseNumber(argv[++i], 0, a == "--table" ? kMaxNumber : 0xFFFFFFFF, &v, &error)) {
        Say(why, "%s %s: %s", a.c_str(), argv[i], error.c_str());
        return false;
      }
      if (a == "--table") {
        o.table = static_cast<long>(v);
      } else {
        o.codeGiven = true;
        o.code = static_cast<uint32_t>(v);
      }
    } else if (option) {
      Say(why, "unknown option %s", a.c_str());
      return false;
    } else if (o.path == nullptr) {
      o.path = argv[i];
    } else {
      Say(why, "one FILE only (%s and %s given)", o.path, argv[i]);
      return false;
    }
  }
  if (Has(argc, argv, "--raw", "--binary") && Has(argc, argv, "--hex")) {
    Say(why, "--raw and --hex contradict each other: give one of them");
    return false;
  }
  if (o.codeGiven || o.codes) {
    const char* mode = o.codeGiven ? "--code" : "--codes";
    if (o.codeGiven && o.codes) {
      Say(why, "--code and --codes: give one of them");
      return false;
    }
    if (o.path != nullptr) {
      Say(why, "%s reads no FILE (%s given)", mode, o.path);
      return false;
    }
    for (const char* tableOption : {"--raw", "--binary", "--hex", "--table", "--strict", "--json"}) {
      if (Has(argc, argv, tableOption)) {
        Say(why, "%s applies to a table, not to %s", tableOption, mode);
        return false;
      }
    }
    return true;
  }
  if (o.table >= 0 && o.format == Options::Raw) {
    Say(why, "--table picks a table of a hex dump; a --raw file is one table");
    return false;
  }
  if (o.path == nullptr) {
    Say(why, "no FILE given");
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
      error = std::string(path) + ": larger than 16 MiB";
      if (f != stdin) std::fclose(f);
      return false;
    }
    data.insert(data.end(), chunk, chunk + n);
  }
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) error = std::string("cannot read ") + path + ": " + std::strerror(errno);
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

// Text of the input in a message: a quote or a backslash escaped with a
// backslash and every byte outside printable ASCII as \xHH, so that no input
// can pass for part of the message or reach the terminal as a control.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A line of the input in a message: escaped, in quotes, cut after
// kQuotedLine characters with the count of the rest.
std::string Quoted(const std::string& line) {
  if (line.size() <= kQuotedLine) return "\"" + Escaped(line) + "\"";
  const size_t rest = line.size() - kQuotedLine;
  return "\"" + Escaped(line.substr(0, kQuotedLine)) + "\" (and " + std::to_string(rest) +
         (rest == 1 ? " more character)" : " more characters)");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of `base` at s[i...]: their value, and i moved past them. False
// without a digit or when the value passes kMaxNumber.
bool Digits(const std::string& s, size_t& i, int base, long& value) {
  const size_t start = i;
  value = 0;
  for (; i < s.size(); i++) {
    const int d = HexDigit(s[i]);
    if (d < 0 || d >= base) break;
    value = value * base + d;
    if (value > kMaxNumber) return false;
  }
  return i != start;
}

// The whole of `token` as a decimal number of at most kMaxNumber.
bool Decimal(const std::string& token, long& value) {
  size_t i = 0;
  return Digits(token, i, 10, value) && i == token.size();
}

// After blanks, `word` and a blank: where the rest begins, else npos.
size_t AfterWord(const std::string& s, const char* word) {
  const size_t i = s.find_first_not_of(' ');
  const size_t n = std::strlen(word);
  if (i == std::string::npos || s.compare(i, n, word) != 0 || i + n >= s.size() || s[i + n] != ' ')
    return std::string::npos;
  return i + n + 1;
}

enum class Head { None, Good, Damaged };

// "HEX <table> <offset>:" at the start of a line (after blanks): the index,
// the offset and where the bytes begin. A line that opens with "HEX " but
// has no such head is damaged.
Head HexLineHead(const std::string& s, long& index, long& offset, size_t& rest) {
  size_t i = AfterWord(s, "HEX");
  if (i == std::string::npos) return Head::None;
  if (!Digits(s, i, 10, index) || i >= s.size() || s[i] != ' ') return Head::Damaged;
  i++;
  if (!Digits(s, i, 16, offset) || i >= s.size() || s[i] != ':') return Head::Damaged;
  rest = i + 1;
  return Head::Good;
}

// "TABLE <table>: <size> bytes" at the start of a line, "bytes" followed by
// the end of the line, a blank or a comma: the size line of a table. A line
// of that form whose index or size is not a decimal number below 2^31 (a
// negative or hex number, one too large) is damaged.
Head TableSizeLine(const std::string& s, long& index, long& size, std::string& why) {
  const size_t i = AfterWord(s, "TABLE");
  if (i == std::string::npos) return Head::None;
  const size_t colon = s.find(": ", i);
  if (colon == std::string::npos || s.find(' ', i) < colon) return Head::None;
  const size_t sizeAt = colon + 2;
  const size_t blank = s.find(' ', sizeAt);
  if (blank == std::string::npos || blank == sizeAt || s.compare(blank, 6, " bytes") != 0) return Head::None;
  const size_t after = blank + 6;
  if (after < s.size() && s[after] != ' ' && s[after] != ',') return Head::None;
  const std::string indexText = s.substr(i, colon - i);
  const std::string sizeText = s.substr(sizeAt, blank - sizeAt);
  if (!Decimal(indexText, index)) {
    why = "the table number " + Escaped(indexText) + " is not a decimal number below 2147483648";
    return Head::Damaged;
  }
  if (!Decimal(sizeText, size)) {
    why = "the size " + Escaped(sizeText) + " is not a decimal number below 2147483648";
    return Head::Damaged;
  }
  return Head::Good;
}

bool LooksLikeHex(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    long index, offset;
    size_t rest;
    if (HexLineHead(line, index, offset, rest) != Head::None) return true;
  }
  return false;
}

// Text: no zero byte. Every table holds one (its implementation ID ends in
// a zero character), so a file without one is not a table's bytes.
bool IsText(const Bytes& data) {
  for (uint8_t c : data)
    if (c == 0) return false;
  return true;
}

struct HexTable {
  Bytes bytes;
  long index = -1;
  bool confirmed = false;  // a TABLE line gave this size
};

// The bytes of one table of a hex dump: table `wanted`, or (-1) the first
// table the dump names, by its TABLE line or its HEX lines, so that a table
// listed without HEX lines is never passed over for the next one. The lines
// must start at offset 0 and follow each other without a gap or an
// overlap, and end at the size the table's TABLE line gives, when there is
// one; a TABLE line of 0 bytes is a table of no bytes, which needs none.
bool ParseHex(const std::vector<std::string>& lines, long wanted, HexTable& out, std::string& error) {
  bool any = false;
  std::map<long, long> announced;
  Bytes& table = out.bytes;
  for (size_t n = 0; n < lines.size(); n++) {
    const std::string& line = lines[n];
    const std::string where = "line " + std::to_string(n + 1) + ": ";
    long index, offset, size;
    size_t i;
    std::string why;
    const Head sizeLine = TableSizeLine(line, index, size, why);
    if (sizeLine == Head::Damaged) {
      error = where + "a bad TABLE size line " + Quoted(line) + ": " + why;
      return false;
    }
    if (sizeLine == Head::Good) {
      const auto [at, fresh] = announced.emplace(index, size);
      if (!fresh && at->second != size) {
        error = where + "the TABLE lines of table " + std::to_string(index) + " give " +
                std::to_string(at->second) + " and " + std::to_string(size) + " bytes";
        return false;
      }
      if (wanted < 0) wanted = index;
      continue;
    }
    const Head head = HexLineHead(line, index, offset, i);
    if (head == Head::None) continue;
    if (head == Head::Damaged) {
      error = where + "a damaged HEX line header: " + Quoted(line);
      return false;
    }
    if (wanted < 0) wanted = index;
    if (index != wanted) continue;
    any = true;
    if (static_cast<size_t>(offset) != table.size()) {
      error = where + "hex dump of table " + std::to_string(wanted) + ": a line at offset " +
              std::to_string(offset) + " where offset " + std::to_string(table.size()) + " was due";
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
        error = where + "not a byte in the line at offset " + std::to_string(offset) + ": " + Quoted(line);
        return false;
      }
      table.push_back(static_cast<uint8_t>(hi << 4 | lo));
      i += 2;
    }
  }
  const auto size = announced.find(wanted);
  if (!any && (size == announced.end() || size->second != 0)) {
    error = wanted < 0 ? "no HEX lines in the input" : "no HEX lines of table " + std::to_string(wanted);
    if (size != announced.end())
      error += " (its TABLE line gives " + std::to_string(size->second) + " bytes; --table N picks another)";
    return false;
  }
  out.index = wanted;
  if (size != announced.end() && static_cast<size_t>(size->second) != table.size()) {
    error = "hex dump of table " + std::to_string(wanted) + ": its HEX lines hold " +
            std::to_string(table.size()) + " bytes, its TABLE line gives " + std::to_string(size->second) +
            (table.size() < static_cast<size_t>(size->second) ? " (the dump stops early)" : "");
    return false;
  }
  out.confirmed = size != announced.end();
  return true;
}

int NameCode(uint32_t code) {
  const hsti_tools::PortCode* c = hsti_tools::FindPortCode(code);
  if (c == nullptr) {
    std::printf("0x%08" PRIX32 ": not a code of this driver\n", code);
    return kExitMalformed;
  }
  std::printf("0x%08" PRIX32 "  %s%s: %s\n", code, c->stop ? "stop code: " : "", c->where, c->what);
  return kExitValid;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// An input that holds no table: the message on standard error, and with
// --json a JSON object that says so on standard output.
int InputError(const Options& options, const std::string& message) {
  std::fprintf(stderr, "hsti-decode: %s\n", message.c_str());
  if (options.json)
    std::printf("{\n  \"error\": %s,\n  \"valid\": false,\n  \"verdict\": null\n}\n",
                JsonQuote(message).c_str());
  return kExitMalformed;
}

// The table of the input, its index in a hex dump (-1 for a raw file) and
// whether its size is confirmed; false with the reason in `error`.
bool ReadTable(const Options& options, const Bytes& input, HexTable& table, std::string& error) {
  const std::string path = std::strcmp(options.path, "-") == 0 ? "standard input" : options.path;
  if (options.format == Options::Raw) {
    table.bytes = input;
    table.confirmed = true;
    return true;
  }
  if (options.format == Options::Auto && input.empty()) {
    error = path + " is empty";
    return false;
  }
  const std::vector<std::string> lines = Lines(input);
  if (options.format == Options::Auto && !LooksLikeHex(lines)) {
    if (IsText(input)) {
      error = "no HEX lines found in " + path +
              " (it is text, not a table's bytes; --raw reads it as the table's bytes all the same)";
      return false;
    }
    if (options.table >= 0) {
      error =
          "--table " + std::to_string(options.table) + ": " + path + " is a table's bytes, not a hex dump";
      return false;
    }
    table.bytes = input;
    table.confirmed = true;
    return true;
  }
  return ParseHex(lines, options.table, table, error);
}

}  // namespace

int main(int argc, char** argv) {
  if (Has(argc, argv, "--help", "-h")) {
    Usage(stdout);
    return kExitValid;
  }
  if (Has(argc, argv, "--version")) {
    std::printf("hsti-decode %s\n", HSTI_VERSION);
    return kExitValid;
  }
  Options options;
  std::string why;
  if (!Parse(argc, argv, options, why)) {
    std::fprintf(stderr, "hsti-decode: %s (hsti-decode --help shows the usage)\n", why.c_str());
    return kExitUsage;
  }
  if (options.codes) {
    std::printf("%s\n%s", hsti_tools::PortCodeTable(false).c_str(), hsti_tools::PortCodeTable(true).c_str());
    return kExitValid;
  }
  if (options.codeGiven) return NameCode(options.code);

  Bytes input;
  std::string error;
  if (!ReadAll(options.path, input, error)) return InputError(options, error);
  HexTable table;
  if (!ReadTable(options, input, table, error)) return InputError(options, error);

  const bool hex = table.index >= 0;
  const Bytes& bytes = table.bytes;
  const bool holds = hsti_tools::BrokenTableRule(bytes).empty();
  Verdict verdict = Verdict::NotApplicable;
  if (options.json) {
    std::fputs(
        hsti_tools::TableJson(bytes, {hex ? "hex dump" : "raw file", table.index, table.confirmed}).c_str(),
        stdout);
    if (holds) verdict = hsti_text::TableVerdict({bytes.data(), bytes.size()});
  } else {
    if (hex) {
      std::printf("table:             %zu bytes (hex dump, table %ld)\n", bytes.size(), table.index);
    } else {
      std::printf("table:             %zu bytes (raw file)\n", bytes.size());
    }
    std::fputs(hsti_tools::ValidText(bytes, "", table.confirmed).c_str(), stdout);
    std::fputs(hsti_tools::DecodedTableText(bytes, "").c_str(), stdout);
    if (holds) {
      std::string verdictText;
      verdict = hsti_tools::TableVerdict(bytes, "", &verdictText);
      std::fputs(verdictText.c_str(), stdout);
    }
  }
  if (!holds) return kExitMalformed;
  if (!table.confirmed) return kExitUnconfirmed;
  const bool acceptable = verdict == Verdict::Pass || verdict == Verdict::NotApplicable;
  return options.strict && !acceptable ? kExitStrict : kExitValid;
}
