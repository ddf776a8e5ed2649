// tests/faults/mutate.py --check on fault reports written here: a report
// that names only what the tree holds passes (a line that only moved
// included); a row that names a file that is gone, a line past its file's
// end, a fault the tree does not offer (for a generated one: its line was
// changed) or a fault in another file is refused, with that row named. The
// tool is given an empty fault list of its own: the committed list is
// anchored on the driver's text, which a fault run changes under these
// tests.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "tests/run_command.h"

namespace {

const std::string kMutate = std::string(HSTI_PYTHON) + " " + HSTI_SOURCE_DIR + "/tests/faults/mutate.py";

// A fault of the operator sample, as --show-sample prints it: "ID FILE:LINE: ...".
struct Drawn {
  std::string id, file;
  int line = 0;
};

// An empty fault list in dir, for every command of these tests.
std::string Mutate(const ScratchDir& dir) {
  std::ofstream(dir.Path("list.json")) << R"({"faults": [], "equivalent": {}})";
  return kMutate + " --list " + dir.Path("list.json");
}

Drawn FirstDrawn(const ScratchDir& dir) {
  const CommandResult r = RunCommand(Mutate(dir) + " --show-sample", false);
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.output, m, std::regex(R"((\S+)\s+([^\s:]+):(\d+): )"))) return {};
  return {m[1], m[2], std::stoi(m[3])};
}

std::string Row(const std::string& id, const std::string& where, const std::string& outcome) {
  return "| `" + id + "` | " + where + " | " + outcome + " |\n";
}

// The report's rows start on its fifth line.
CommandResult Check(const ScratchDir& dir, const std::string& rows) {
  std::ofstream(dir.Path("report.md"))
      << "# Fault injection report\n\n| fault | file | outcome |\n|---|---|---|\n"
      << rows;
  return RunCommand(Mutate(dir) + " --check --report " + dir.Path("report.md"));
}

TEST(FaultReportCheck, RowsThatFitTheTreePass) {
  ScratchDir dir;
  const Drawn d = FirstDrawn(dir);
  ASSERT_FALSE(d.id.empty()) << "mutate.py --show-sample printed no fault";
  const std::string at = d.file + ":" + std::to_string(d.line) + " (what it does)";
  const std::string moved = d.file + ":" + std::to_string(d.line + 1) + " (what it does)";
  const CommandResult r = Check(
      dir, Row(d.id, at, "killed (A.B)") + Row(d.id, d.file, "survived") + Row(d.id, moved, "survived"));
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(FaultReportCheck, RowsNamingWhatIsNoLongerThereAreRefused) {
  const Drawn d = FirstDrawn(ScratchDir());
  ASSERT_FALSE(d.id.empty()) << "mutate.py --show-sample printed no fault";
  const std::string line = std::to_string(d.line);
  const struct {
    const char* name;
    std::string row, said;
  } cases[] = {
      {"file gone", Row("const:base/format_scan.h:kFormatHighs", "base/format_scan.h", "killed (A.B)"),
       "report.md:5: const:base/format_scan.h:kFormatHighs: names base/format_scan.h, which is not in the "
       "tree"},
      {"line past the end", Row(d.id, d.file + ":100000 (x)", "survived"),
       "report.md:5: " + d.id + ": names line 100000 of " + d.file + ", which has "},
      {"no such fault", Row("cmp:" + d.file + ":0000000000", d.file + ":" + line + " (x)", "survived"),
       "report.md:5: cmp:" + d.file + ":0000000000: no such fault in the tree"},
      {"another file", Row(d.id, "README.md", "survived"),
       "report.md:5: " + d.id + ": names README.md, the fault is in " + d.file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const CommandResult r = Check(dir, c.row);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("mutate: stale report row " + c.said), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("mutate: 1 rows of "), std::string::npos) << r.output;
  }
}

}  // namespace
