// hsti-decode on tables given as binary files and as hstidump's hex lines:
// the decoded text, the verdict, and a clear refusal of malformed input.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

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

using DecodeResult = CommandResult;

DecodeResult Decode(const std::string& args, bool withStderr = true) {
  return RunCommand(std::string(HSTI_DECODE) + " " + args, withStderr);
}

// Files of this test process, each under a new name in its own directory.
std::string WriteFile(const std::string& content, const char* suffix = ".bin") {
  static ScratchDir dir;
  static int files = 0;
  const std::string path = dir.Path("input" + std::to_string(files++) + suffix);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}
std::string WriteTable(const Bytes& t) { return WriteFile(std::string(t.begin(), t.end())); }

// hstidump's lines for one table, as they reach a serial console.
std::string HexLines(const Bytes& t, unsigned index) {
  std::string out;
  for (size_t line = 0; line < t.size(); line += 16) {
    char head[64];
    std::snprintf(head, sizeof head, "\x1b[0m\x1b[37m\x1b[40mHEX %u %04zx:", index, line);
    out += head;
    for (size_t i = line; i < t.size() && i < line + 16; i++) {
      char byte[4];
      std::snprintf(byte, sizeof byte, " %02x", t[i]);
      out += byte;
    }
    out += "\r\n";
  }
  return out;
}

TEST(HstiDecode, PlatformTableDecodedWithFailingVerdict) {
  const DecodeResult r = Decode(WriteTable(PlatformTable()));
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* text :
       {"table:             798 bytes (binary)", "valid:             yes",
        "role:              1 (platform reference)", "implementation ID: \"QEL HSTI Implementation V2\"",
        "   4  05 00000101  05 00000101  05 00000101",
        "byte 2: required 07, not implemented 07, not verified 07", "verdict:           FAIL"})
    EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
  // Byte 4 has everything it requires.
  EXPECT_EQ(r.output.find("byte 4: required"), std::string::npos) << r.output;
  EXPECT_EQ(Decode("--strict " + WriteTable(PlatformTable())).status, 3);
}

TEST(HstiDecode, VerdictNamesMissingImplementedAndVerifiedBitsApart) {
  Bytes t = PlatformTable();
  for (size_t i = 0; i < 6; i++) t[530 + i] = t[536 + i] = t[524 + i];
  t[530 + 2] = 0x05;  // bit 1 of byte 2 not implemented
  t[536 + 3] = 0x01;  // bit 1 of byte 3 not verified
  DecodeResult r = Decode(WriteTable(t));
  EXPECT_NE(r.output.find("byte 2: required 07, not implemented 02, not verified 00"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("byte 3: required 03, not implemented 00, not verified 02"), std::string::npos)
      << r.output;

  t[530 + 2] = 0x07;
  t[536 + 3] = 0x03;
  r = Decode("--strict " + WriteTable(t));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("verdict:           PASS"), std::string::npos) << r.output;
}

TEST(HstiDecode, OtherRolesGetNoVerdict) {
  Bytes t = PlatformTable();
  PutU32(t, 4, 3);
  const DecodeResult r = Decode("--strict " + WriteTable(t));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("verdict:           none (only a platform-reference table"), std::string::npos)
      << r.output;
}

// A valid platform-reference table without feature bytes (526 bytes: an
// error string of one zero character) requires nothing, and has nothing to
// verify either: no PASS, and --strict does not take it as one.
TEST(HstiDecode, NoFeatureBytesIsNothingToVerify) {
  const std::string path = WriteTable(PlatformTable(0, 2));
  DecodeResult r = Decode(path);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("valid:             yes"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("verdict:           none (no feature bytes: nothing to verify)"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("PASS"), std::string::npos) << r.output;
  r = Decode("--strict " + path);
  EXPECT_EQ(r.status, 3) << r.output;
}

TEST(HstiDecode, HexLinesFromAConsoleLog) {
  Bytes other = PlatformTable(5, 2);  // 541 bytes: the error string at an odd offset
  PutU32(other, 4, 4);
  const std::string log = "Shell> hstidump.efi\r\nTABLE 0: 798 bytes\r\n" + HexLines(PlatformTable(), 0) +
                          "CHECK hsti.valid PASS\r\n" + HexLines(other, 1);
  const std::string path = WriteFile(log, ".log");
  DecodeResult r = Decode(path);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("798 bytes (hex dump)"), std::string::npos) << r.output;
  r = Decode("--table 1 " + path);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("541 bytes (hex dump)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("role:              4 (implementor ODM)"), std::string::npos) << r.output;
  r = Decode("--table 2 " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("no HEX lines of table 2"), std::string::npos) << r.output;
}

TEST(HstiDecode, BrokenHexDumpsAreRefused) {
  const std::string lines = HexLines(PlatformTable(), 0);
  const size_t second = lines.find("HEX 0 0010:");
  const size_t third = lines.find("HEX 0 0020:");
  const size_t last = lines.find("HEX 0 0310:");
  const std::string announced = "TABLE 0: 798 bytes, version 3, role 1\r\n";
  struct Case {
    std::string dump;
    const char* message;
  } cases[] = {
      {lines.substr(0, second) + lines.substr(third), "a line at offset 32 where offset 16 was due"},
      {lines.substr(0, second) + "HEX 0 0010: 00 0g\r\n", "not a byte at offset 16"},
      {"HEX 0 0000: 03 00 00\r\n", "shorter than its 524-byte fixed part"},
      // The console log ends before the last line of the table: its own
      // bytes would pass the check as a table with a shorter error string.
      {announced + lines.substr(0, last),
       "its HEX lines hold 784 bytes, its TABLE line announced 798 (the dump stops early)"},
      {announced + lines + "HEX 0 031e: 00 00\r\n",
       "its HEX lines hold 800 bytes, its TABLE line announced 798"},
      {announced + "TABLE 0: 800 bytes\r\n" + lines, "the TABLE lines of table 0 announce 798 and 800 bytes"},
      // Damaged heads: the line is not passed over as if it were console text.
      {lines.substr(0, second) + "HEX 0 00x0: 00 00\r\n" + lines.substr(second), "a damaged HEX line header"},
      {lines.substr(0, second) + "HEX 0 0010 00 00\r\n" + lines.substr(second), "a damaged HEX line header"},
      {lines.substr(0, second) + "HEX x 0010: 00\r\n" + lines.substr(second), "a damaged HEX line header"},
  };
  for (const Case& c : cases) {
    const DecodeResult r = Decode("--hex " + WriteFile(c.dump, ".log"));
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.message << "\n" << r.output;
  }
}

// Each rule of the driver's check, broken on its own: a clear message, exit
// 1. The decoder runs under the sanitizers in the asan build, so a read
// past any of these buffers fails the test there.
TEST(HstiDecode, MalformedTablesAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    Bytes table;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "the table is 0 bytes, shorter than its 524-byte fixed part"});
  Bytes t = PlatformTable();
  t.resize(523);
  cases.push_back({"523 bytes", t, "the table is 523 bytes"});
  t = PlatformTable();
  PutU32(t, 520, 92);  // 3 x 92 = 276 > 274
  cases.push_back({"size", t, "SecurityFeaturesSize 92 needs 276 bytes of feature arrays, but only 274"});
  t = PlatformTable();
  PutU32(t, 520, 0xFFFFFFFF);
  cases.push_back({"huge size", t, "SecurityFeaturesSize 4294967295 needs"});
  t = PlatformTable();
  PutU32(t, 0, 2);
  cases.push_back({"version", t, "Version is 2, not 3"});
  t = PlatformTable();
  PutU32(t, 4, 5);
  cases.push_back({"role", t, "Role is 5, not 1 to 4"});
  t = PlatformTable();
  for (size_t i = 0; i < 256; i++) t[8 + 2 * i] = 'A';
  cases.push_back({"id", t, "ImplementationID has no terminating zero within its 256 characters"});
  cases.push_back({"no error area", PlatformTable(6, 0), "no room for the error string"});
  cases.push_back({"odd error area", PlatformTable(6, 3), "the error string area is 3 bytes"});
  t = PlatformTable(6, 4);
  t[542] = t[544] = 'x';
  cases.push_back({"error string", t, "the error string has no terminating zero inside the table"});
  for (const Case& c : cases) {
    const DecodeResult r = Decode("--binary " + WriteTable(c.table));
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
  }
}

TEST(HstiDecode, BadCommandLinesSayWhatWasWrong) {
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"", "no FILE given"},
      {"--table x file", "--table x: not a number"},
      {"--table 010x file", "--table 010x: not a number"},
      {"--table", "--table needs a number"},
      {"--code 0x1FFFFFFFF", "--code 0x1FFFFFFFF: out of range (0 to 4294967295)"},
      {"--table 01", "--table 01: a leading zero"},
      {"--bogus file", "unknown option --bogus"},
      {"one two", "one FILE only (one and two given)"},
  };
  for (const auto& c : cases) {
    const DecodeResult r = Decode(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
  }
  ScratchDir dir;
  const DecodeResult r = Decode(dir.Path("missing.bin"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot open"), std::string::npos) << r.output;
}

// Help is asked for, so it goes to standard output with success.
TEST(HstiDecode, HelpOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    const DecodeResult r = Decode(flag, false);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.output.rfind("usage: hsti-decode", 0), 0u) << flag << "\n" << r.output;
  }
}

}  // namespace
