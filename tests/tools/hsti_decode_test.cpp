// hsti-decode on tables given as raw files and as HEX lines (console logs
// of hstidump.efi, hstiview.efi and hsti-run): the decoded text, the JSON
// record, the verdict, and a clear refusal of malformed input and of
// command lines it cannot honour. Each case's whole output, standard error
// and exit status are compared with tests/tools/expected/hsti_decode/<case>.txt.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/expected_output.h"
#include "tests/run_command.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutU32(Bytes& b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

// The platform's table: version 3, role 1, the implementation ID, six
// feature bytes each, 256 bytes of error string.
Bytes PlatformTable(size_t n = 6, size_t errorBytes = 256) {
  Bytes b(524 + 3 * n + errorBytes, 0);
  PutU32(b, 0, 3);
  PutU32(b, 4, 1);
  const std::string id = "QEL HSTI Implementation V2";
  for (size_t i = 0; i < id.size(); i++) b[8 + 2 * i] = static_cast<uint8_t>(id[i]);
  PutU32(b, 520, static_cast<uint32_t>(n));
  const uint8_t required[] = {0x01, 0x05, 0x07, 0x03, 0x05, 0x01};
  for (size_t i = 0; i < n && i < 6; i++) b[524 + i] = required[i];
  if (n > 4) b[524 + n + 4] = b[524 + 2 * n + 4] = 0x05;
  return b;
}

std::string Text(const Bytes& t) { return std::string(t.begin(), t.end()); }

// hstidump's lines for one table, as they reach a serial console.
std::string HexLines(const Bytes& t, unsigned index) {
  std::string out;
  for (size_t line = 0; line < t.size(); line += 16) {
    char head[64];
    std::snprintf(head, sizeof head, "\x1b[0m\x1b[37m\x1b[40mHEX %u %04zX:", index, line);
    out += head;
    for (size_t i = line; i < t.size() && i < line + 16; i++) {
      char byte[4];
      std::snprintf(byte, sizeof byte, " %02X", t[i]);
      out += byte;
    }
    out += "\r\n";
  }
  return out;
}

// Where the line holding `head` begins in `lines`.
size_t LineStart(const std::string& lines, const char* head) {
  const size_t at = lines.find(head);
  EXPECT_NE(at, std::string::npos) << head;
  const size_t end = lines.rfind('\n', at);
  return end == std::string::npos ? 0 : end + 1;
}

// A case: the arguments, with $FILE for the input file written from
// `input` and $DIR/ for the case's scratch directory, and the name of its
// expected output.
struct Case {
  const char* name;
  std::string arguments;
  std::string input;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string arguments = CaseArguments(c.arguments, dir, c.input);
    const ToolRun run = RunTool(HSTI_DECODE, "hsti-decode", arguments, {{dir.Path(""), "$DIR/"}});
    ExpectOutput(std::string(HSTI_SOURCE_DIR) + "/tests/tools/expected/hsti_decode/" + c.name + ".txt",
                 run.text);
  }
}

TEST(HstiDecode, VerdictsOfValidTables) {
  Bytes passing = PlatformTable();
  for (size_t i = 0; i < 6; i++) passing[530 + i] = passing[536 + i] = passing[524 + i];
  Bytes apart = passing;
  apart[530 + 2] = 0x05;  // bit 1 of byte 2 not implemented
  apart[536 + 3] = 0x01;  // bit 1 of byte 3 not verified
  Bytes oem = PlatformTable();
  PutU32(oem, 4, 3);
  // 526 bytes: no feature bytes, an error string of one zero character.
  const Bytes empty = PlatformTable(0, 2);
  Check({
      {"platform", "$FILE", Text(PlatformTable())},
      {"platform_strict", "--strict $FILE", Text(PlatformTable())},
      {"bits_missing_apart", "$FILE", Text(apart)},
      {"pass_strict", "--strict $FILE", Text(passing)},
      {"other_role_strict", "--strict $FILE", Text(oem)},
      {"no_feature_bytes", "$FILE", Text(empty)},
      {"no_feature_bytes_strict", "--strict $FILE", Text(empty)},
  });
}

TEST(HstiDecode, JsonRecord) {
  Bytes bad = PlatformTable();
  PutU32(bad, 0, 2);
  Bytes odd = PlatformTable(5, 2);  // the error string at odd offset 539
  PutU32(odd, 4, 4);
  odd[8] = '"';  // characters a JSON string escapes
  odd[10] = '\\';
  odd[12] = 0x07;
  const std::string dump = HexLines(PlatformTable(), 0);
  const std::string cut = dump.substr(0, LineStart(dump, "HEX 0 0310:"));
  Check({
      {"json_platform", "--json $FILE", Text(PlatformTable())},
      {"json_odd_offset_escapes", "--json $FILE", Text(odd)},
      {"json_broken_rule", "--json $FILE", Text(bad)},
      {"json_short", "--json --raw $FILE", Text(Bytes(100, 0))},
      {"json_unconfirmed", "--json $FILE", cut},
      {"json_no_hex_lines", "--json $FILE", "Shell> load hsti.efi\r\n"},
  });
}

TEST(HstiDecode, HexLinesFromAConsoleLog) {
  Bytes other = PlatformTable(5, 2);  // 541 bytes: the error string at an odd offset
  PutU32(other, 4, 4);
  const std::string log = "Shell> hstidump.efi\r\nTABLE 0: 798 bytes, version 3, role 1\r\n" +
                          HexLines(PlatformTable(), 0) + "CHECK hsti.valid PASS\r\nTABLE 1: 541 bytes\r\n" +
                          HexLines(other, 1) + "TABLE 1: 6 feature bytes\r\n";
  Check({
      {"log_first_table", "$FILE", log},
      {"log_table_1", "--table 1 $FILE", log},
      {"log_table_2", "--table 2 $FILE", log},
      // HEX lines in a file with zero bytes: --hex reads them all the same.
      {"log_hex_forced", "--hex $FILE", std::string("\0\0", 2) + log},
  });
}

// Without --table the first table the log names is decoded, by its TABLE
// line as well as its HEX lines: a table of 0 bytes (which has no HEX
// lines) is not valid, and a table listed without HEX lines is never passed
// over for the next one.
TEST(HstiDecode, TheFirstTableNamedIsTheOneDecoded) {
  const std::string table1 = "TABLE 1: 798 bytes\r\n" + HexLines(PlatformTable(), 1);
  const std::string empty = "TABLE 0: 0 bytes, on handle 0x1000\r\n" + table1;
  const std::string notDumped = "TABLE 0: 798 bytes, handle 0x1000, interface 0x2000\r\n" + table1;
  Check({
      {"first_table_0_bytes", "$FILE", empty},
      {"first_table_0_bytes_json", "--json $FILE", empty},
      {"first_table_not_dumped", "$FILE", notDumped},
      {"first_table_not_dumped_table_1", "--table 1 $FILE", notDumped},
  });
}

// A dump whose size nothing confirms is decoded but never called valid,
// with or without --strict: cut at a line boundary, its bytes pass the rule
// as a shorter table.
TEST(HstiDecode, UnconfirmedSizeIsNotValid) {
  const std::string lines = HexLines(PlatformTable(), 0);
  Check({
      {"unconfirmed_cut_784", "$FILE", lines.substr(0, LineStart(lines, "HEX 0 0310:"))},
      {"unconfirmed_cut_576", "--strict $FILE", lines.substr(0, LineStart(lines, "HEX 0 0240:"))},
      {"unconfirmed_whole", "$FILE", lines},
      // A TABLE line of another table confirms nothing of this one.
      {"unconfirmed_other_table_line", "--table 0 $FILE", "TABLE 1: 798 bytes\r\n" + lines},
  });
}

TEST(HstiDecode, BrokenHexDumpsAreRefused) {
  const std::string lines = HexLines(PlatformTable(), 0);
  const size_t second = LineStart(lines, "HEX 0 0010:");
  const size_t third = LineStart(lines, "HEX 0 0020:");
  const size_t last = LineStart(lines, "HEX 0 0310:");
  const std::string announced = "TABLE 0: 798 bytes, version 3, role 1\r\n";
  Check({
      {"dump_gap", "--hex $FILE", lines.substr(0, second) + lines.substr(third)},
      {"dump_not_a_byte", "--hex $FILE", lines.substr(0, second) + "HEX 0 0010: 00 0g\r\n"},
      {"dump_too_short", "--hex $FILE", "HEX 0 0000: 03 00 00\r\n"},
      // The console log ends before the last line of the table: its own
      // bytes would pass the check as a table with a shorter error string.
      {"dump_stops_early", "$FILE", announced + lines.substr(0, last)},
      {"dump_too_long", "$FILE", announced + lines + "HEX 0 031e: 00 00\r\n"},
      {"dump_two_sizes", "$FILE", announced + "TABLE 0: 800 bytes\r\n" + lines},
      // Damaged heads: the line is not passed over as if it were console text.
      {"dump_head_offset", "$FILE", lines.substr(0, second) + "HEX 0 00x0: 00 00\r\n" + lines.substr(second)},
      {"dump_head_colon", "$FILE", lines.substr(0, second) + "HEX 0 0010 00 00\r\n" + lines.substr(second)},
      {"dump_head_index", "$FILE", lines.substr(0, second) + "HEX x 0010: 00\r\n" + lines.substr(second)},
      // Size lines whose number does not parse are refused, not passed over.
      {"size_line_2p31", "$FILE", "TABLE 0: 2147483648 bytes\r\n" + lines},
      {"size_line_negative", "$FILE", "TABLE 0: -798 bytes\r\n" + lines},
      {"size_line_hex", "$FILE", "TABLE 0: 0x31e bytes, version 3\r\n" + lines},
      {"size_line_index", "$FILE", "TABLE 0x0: 798 bytes\r\n" + lines},
      // The input's text in a message is escaped, and a long line cut with
      // the count of the rest.
      {"dump_line_escaped", "$FILE",
       lines.substr(0, second) + "HEX 0 0010: 00 \"\\\x07\x1b" + std::string(100, 'A') + "\r\n"},
      {"size_line_escaped", "$FILE", "TABLE 0\"\x07: 798 bytes\r\n" + lines},
  });
}

// Each rule of the table check, broken on its own: the decoded fields, the
// rule, exit 1. The decoder runs under the sanitizers in the asan build, so a
// read past any of these buffers fails the test there.
TEST(HstiDecode, MalformedTablesAreRefusedWithTheirReason) {
  Bytes shortTable = PlatformTable();
  shortTable.resize(523);
  Bytes tooMany = PlatformTable();
  PutU32(tooMany, 520, 92);  // 3 x 92 = 276 > 274
  Bytes huge = PlatformTable();
  PutU32(huge, 520, 0xFFFFFFFF);
  Bytes version = PlatformTable();
  PutU32(version, 0, 2);
  Bytes role = PlatformTable();
  PutU32(role, 4, 5);
  Bytes id = PlatformTable();
  for (size_t i = 0; i < 256; i++) id[8 + 2 * i] = 'A';
  Bytes error = PlatformTable(6, 4);
  error[542] = error[544] = 'x';
  Check({
      {"rule_empty", "--raw $FILE", ""},
      {"rule_523_bytes", "--raw $FILE", Text(shortTable)},
      {"rule_feature_size", "--raw $FILE", Text(tooMany)},
      {"rule_feature_size_huge", "--raw $FILE", Text(huge)},
      {"rule_version", "--raw $FILE", Text(version)},
      {"rule_role", "--raw $FILE", Text(role)},
      {"rule_id", "--raw $FILE", Text(id)},
      {"rule_no_error_area", "--raw $FILE", Text(PlatformTable(6, 0))},
      {"rule_odd_error_area", "--raw $FILE", Text(PlatformTable(6, 3))},
      {"rule_error_string", "--raw $FILE", Text(error)},
  });
}

// Input that holds no table says so; a text file is read as a table's bytes
// only when asked.
TEST(HstiDecode, InputWithoutATable) {
  const std::string console =
      "BdsDxe: loading Boot0003 \"EFI Internal Shell\"\r\nShell> load hsti.efi\r\nDECS is not a table\r\n";
  Check({
      {"text_without_hex", "$FILE", console},
      {"text_as_raw", "--raw $FILE", console},
      {"empty_file", "$FILE", ""},
      {"table_of_raw_file", "--table 1 $FILE", Text(PlatformTable())},
      {"missing_file", "$DIR/missing.bin", ""},
  });
}

TEST(HstiDecode, BadCommandLinesSayWhatWasWrong) {
  Check({
      {"usage_no_file", "", ""},
      {"usage_table_not_a_number", "--table x file", ""},
      {"usage_table_digits", "--table 010x file", ""},
      {"usage_table_no_value", "--table", ""},
      {"usage_code_range", "--code 0x1FFFFFFFF", ""},
      {"usage_table_leading_zero", "--table 01", ""},
      {"usage_unknown_option", "--bogus file", ""},
      {"usage_two_files", "one two", ""},
      // Contradicting or repeated options, and a FILE that would be ignored.
      {"usage_raw_and_hex", "--raw --hex file", ""},
      {"usage_binary_and_raw", "--binary --raw file", ""},
      {"usage_table_twice", "--table 1 --table 2 file", ""},
      {"usage_strict_twice", "--strict --strict file", ""},
      {"usage_code_with_file", "--code 0x90869 file", ""},
      {"usage_code_and_codes", "--code 0x90869 --codes", ""},
      {"usage_code_strict", "--strict --code 0x90869", ""},
      {"usage_codes_json", "--codes --json", ""},
      {"usage_table_with_raw", "--raw --table 1 file", ""},
  });
}

TEST(HstiDecode, PortCodes) {
  Check({
      {"code_stop", "--code 0x90869", ""},
      {"code_progress", "--code 0xB000A5C4", ""},
      {"code_unknown", "--code 0x1234", ""},
  });
}

// Help is asked for, so it goes to standard output with success, whatever
// else the command line holds.
TEST(HstiDecode, HelpOnStandardOutput) {
  Check({
      {"help", "--help", ""},
      {"help_short", "-h --bogus", ""},
  });
  // The version the build wrote, on one line.
  const CommandResult r = RunCommand(std::string(HSTI_DECODE) + " --version", false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("hsti-decode ", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
}

}  // namespace
