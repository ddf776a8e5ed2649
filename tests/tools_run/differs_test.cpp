// Expected texts stored as what differs from a base case's
// (tests/expected_output.h): the differs file written for each kind of
// change, read back to the same text, refused when malformed, and compared
// whole, so that a changed line of the base fails each case built on it; the
// update writes the differs file against the base's output of the run.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "tests/expected_output.h"
#include "tests/run_command.h"

namespace {

// Each case sets HSTI_UPDATE_EXPECTED and CI as it needs; the earlier
// values come back afterwards.
class Differs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& [name, old] : saved_)
      if (const char* value = std::getenv(name)) old = value;
    Env(nullptr, nullptr);
  }
  void TearDown() override {
    for (const auto& [name, old] : saved_) Set(name, old ? old->c_str() : nullptr);
  }
  static void Env(const char* update, const char* ci) {
    Set("HSTI_UPDATE_EXPECTED", update);
    Set("CI", ci);
  }

  ScratchDir dir_;
  void Write(const std::string& file, const std::string& text) const {
    std::ofstream(dir_.Path(file), std::ios::binary) << text;
  }
  std::optional<std::string> Read(const std::string& file) const { return FileText(dir_.Path(file)); }
  std::string Dir() const { return dir_.Path("").substr(0, dir_.Path("").size() - 1); }

 private:
  static void Set(const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"HSTI_UPDATE_EXPECTED", {}}, {"CI", {}}};
};

const std::string kBase = "$ tool --a\none\ntwo\nthree\n--- exit status 0\n";

// What each kind of change is written as, and that reading it back gives the
// text again.
TEST_F(Differs, EachKindOfChangeIsWrittenAndReadBack) {
  const struct {
    const char* what;
    std::string text;
    std::string differs;
  } cases[] = {
      {"the same", kBase, "base: b\n"},
      {"first line replaced", "$ tool --b\none\ntwo\nthree\n--- exit status 0\n",
       "base: b\n@ 1 -1\n+$ tool --b\n"},
      {"lines added inside and at the end",
       "$ tool --a\none\nnew\ntwo\nthree\n--- exit status 0\n--- standard error\n",
       "base: b\n@ 3 -0\n+new\n@ 6 -0\n+--- standard error\n"},
      {"lines removed", "$ tool --a\nthree\n--- exit status 0\n", "base: b\n@ 2 -2\n"},
      {"two replaced by three, the last replaced", "$ tool --a\nuno\ndos\ntres\nthree\n--- exit status 4\n",
       "base: b\n@ 2 -2\n+uno\n+dos\n+tres\n@ 5 -1\n+--- exit status 4\n"},
      {"an empty line added", "$ tool --a\none\n\ntwo\nthree\n--- exit status 0\n", "base: b\n@ 3 -0\n+\n"},
      {"nothing left", "", "base: b\n@ 1 -5\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeDiffers("b", kBase, c.text), c.differs) << c.what;
    std::string error;
    EXPECT_EQ(AppliedDiffers(kBase, c.differs, error).value_or("(refused: " + error + ")"), c.text) << c.what;
  }
  std::string error;
  EXPECT_EQ(AppliedDiffers("", "base: b\n@ 1 -0\n+only\n", error).value_or(error), "only\n");
}

// A malformed differs file is refused with a reason; it never reads past
// the base or makes up a text.
TEST_F(Differs, MalformedDiffersIsRefused) {
  const struct {
    const char* what;
    std::string differs;
    const char* reason;
  } cases[] = {
      {"no base line", "@ 1 -1\n+x\n", "\"base: <case>\""},
      {"an empty base name", "base: \n", "\"base: <case>\""},
      {"no last line end", "base: b\n@ 1 -1", "last line end"},
      {"a line added before any hunk", "base: b\n+x\n", "line 2 is neither"},
      {"line 0", "base: b\n@ 0 -1\n", "line 2 (@ 0 -1) is out of order"},
      {"past the end", "base: b\n@ 5 -2\n", "past the base's 5 lines"},
      {"after the end", "base: b\n@ 7 -0\n+x\n", "past the base's 5 lines"},
      {"hunks out of order", "base: b\n@ 3 -1\n@ 2 -0\n", "line 3 (@ 2 -0) is out of order"},
      {"overlapping hunks", "base: b\n@ 2 -2\n@ 3 -0\n", "line 3 (@ 3 -0) is out of order"},
      {"a sign", "base: b\n@ +1 -1\n", "line 2 is neither"},
      {"a space", "base: b\n@ 1 - 1\n", "line 2 is neither"},
      {"more behind", "base: b\n@ 1 -1 x\n", "line 2 is neither"},
      {"a removed line written out", "base: b\n@ 1 -1\n-$ tool --a\n", "line 3 is neither"},
      {"an empty line", "base: b\n@ 1 -1\n\n", "line 3 is neither"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::optional<std::string> text = AppliedDiffers(kBase, c.differs, error);
    EXPECT_FALSE(text) << c.what << ": " << text.value_or("");
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
}

// One whole file and two cases of its shape, one built on the other: each
// compares whole, and a changed, missing or extra line fails it; a changed
// line of the whole file fails both.
TEST_F(Differs, ComparedWholeSoABaseLineFailsEveryCaseBuiltOnIt) {
  Write("whole.txt", kBase);
  Write("flag.differs", "base: whole\n@ 1 -1\n+$ tool --b\n");
  Write("flag_more.differs", "base: flag\n@ 6 -0\n+four\n");
  const std::string flag = "$ tool --b\none\ntwo\nthree\n--- exit status 0\n";
  const std::string flagMore = flag + "four\n";
  const auto never = []() -> std::string {
    ADD_FAILURE() << "the base's output is asked for only by an update";
    return "";
  };
  ExpectOutputAgainst(Dir(), "flag", "whole", flag, never);
  ExpectOutputAgainst(Dir(), "flag_more", "flag", flagMore, never);

  const struct {
    const char* what;
    std::string text;
  } wrong[] = {
      {"a changed line", "$ tool --b\none\nTWO\nthree\n--- exit status 0\n"},
      {"a missing line", "$ tool --b\none\nthree\n--- exit status 0\n"},
      {"an extra line", "$ tool --b\none\ntwo\nthree\nfour\n--- exit status 0\n"},
      {"the base's own first line", kBase},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.what);
    EXPECT_NONFATAL_FAILURE(ExpectOutputAgainst(Dir(), "flag", "whole", c.text, never), "the output differs");
  }

  Write("whole.txt", "$ tool --a\none\n2\nthree\n--- exit status 0\n");
  EXPECT_NONFATAL_FAILURE(ExpectOutputAgainst(Dir(), "flag", "whole", flag, never),
                          "the output differs from " + Dir() + "/flag.differs applied to whole's");
  EXPECT_NONFATAL_FAILURE(ExpectOutputAgainst(Dir(), "flag_more", "flag", flagMore, never),
                          "the output differs");
}

// A differs file that names another base, a case stored both ways, a base
// with no file, a circle of bases: each fails with what is wrong.
TEST_F(Differs, StorageThatCannotBeTrustedFails) {
  const auto never = [] { return std::string(); };
  Write("whole.txt", kBase);
  Write("case.differs", "base: whole\n");
  EXPECT_NONFATAL_FAILURE(ExpectOutputAgainst(Dir(), "case", "other", kBase, never),
                          "case.differs names the base \"whole\", the case \"other\"");
  Write("case.txt", kBase);
  EXPECT_NONFATAL_FAILURE(ExpectOutputAgainst(Dir(), "case", "whole", kBase, never),
                          "case is stored both whole and as");
  EXPECT_NONFATAL_FAILURE(ExpectOutputAgainst(Dir(), "missing", "whole", kBase, never),
                          "missing.txt or .differs");
  Write("orphan.differs", "base: gone\n");
  EXPECT_NONFATAL_FAILURE(ExpectOutputAgainst(Dir(), "orphan", "gone", kBase, never), "gone.txt or .differs");
  Write("ping.differs", "base: pong\n");
  Write("pong.differs", "base: ping\n");
  EXPECT_NONFATAL_FAILURE(ExpectOutputAgainst(Dir(), "ping", "pong", kBase, never),
                          "bases more than eight deep");
  Write("bad.differs", "base: whole\n@ 9 -1\n");
  EXPECT_NONFATAL_FAILURE(ExpectOutputAgainst(Dir(), "bad", "whole", kBase, never),
                          "bad.differs: line 2 (@ 9 -1) is out of order or past the base's 5 lines");
}

// The update writes the differs file against the base's output of this
// run, not against the base's file (which the same run may be rewriting),
// and turns a whole file into a differs file and back; under CI it is
// refused, compares and writes nothing.
TEST_F(Differs, UpdateWritesBothKindsOfFile) {
  Write("whole.txt", "$ tool --a\nstale\n--- exit status 0\n");
  Write("case.txt", "old whole\n");
  const std::string text = "$ tool --b\none\ntwo\nthree\n--- exit status 0\n";
  for (const char* ci : {static_cast<const char*>(nullptr), "false"}) {
    Env("1", ci);
    ExpectOutputAgainst(Dir(), "case", "whole", text, [] { return kBase; });
    EXPECT_EQ(Read("case.differs").value_or("(none)"), "base: whole\n@ 1 -1\n+$ tool --b\n");
    EXPECT_FALSE(Read("case.txt"));
  }
  Env("1", nullptr);
  ExpectOutput(dir_.Path("whole.txt"), kBase);
  EXPECT_EQ(Read("whole.txt").value_or("(none)"), kBase);
  Env(nullptr, nullptr);
  ExpectOutputAgainst(Dir(), "case", "whole", text, [] { return std::string("not asked"); });

  // Back to whole: the differs file goes.
  Env("1", nullptr);
  ExpectOutput(dir_.Path("case.txt"), text);
  EXPECT_EQ(Read("case.txt").value_or("(none)"), text);
  EXPECT_FALSE(Read("case.differs"));

  // Under CI: refused, compared with what is stored, nothing written.
  Write("case.differs", "base: whole\n@ 1 -1\n+$ tool --b\n");
  std::remove(dir_.Path("case.txt").c_str());
  Env("1", "true");
  ::testing::TestPartResultArray failures;
  {
    const ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    ExpectOutputAgainst(Dir(), "case", "whole", kBase, [] { return std::string("x\n"); });
  }
  ASSERT_EQ(failures.size(), 2);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("refused under CI (CI=true)"),
            std::string::npos);
  EXPECT_NE(std::string(failures.GetTestPartResult(1).message()).find("the output differs"),
            std::string::npos);
  EXPECT_EQ(Read("case.differs").value_or("(none)"), "base: whole\n@ 1 -1\n+$ tool --b\n");

  // A text without its last line end is not stored as a differs file.
  Env("1", nullptr);
  EXPECT_NONFATAL_FAILURE(ExpectOutputAgainst(Dir(), "case", "whole", "no end", [] { return kBase; }),
                          "stored whole");
  EXPECT_EQ(Read("case.differs").value_or("(none)"), "base: whole\n@ 1 -1\n+$ tool --b\n");
}

}  // namespace
