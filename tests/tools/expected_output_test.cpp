// The whole-output comparison itself (tests/expected_output.h) and the test
// command: neither may let HSTI_UPDATE_EXPECTED turn a run green by
// rewriting the expected files, under CI and in scripts/test.sh.
#include "tests/expected_output.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

// Sets an environment variable for the life of the object, then puts the
// earlier value back.
class EnvValue {
 public:
  EnvValue(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvValue() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvValue(const EnvValue&) = delete;
  EnvValue& operator=(const EnvValue&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ExpectedOutput, UpdateIsRefusedUnderCi) {
  ScratchDir dir;
  const std::string file = dir.Path("case.txt");
  std::ofstream(file, std::ios::binary) << "old\n";
  {
    const EnvValue update("HSTI_UPDATE_EXPECTED", "1");
    const EnvValue ci("CI", "true");
    // Even an output equal to the file fails: the switch itself is refused.
    EXPECT_NONFATAL_FAILURE(ExpectOutput(file, "old\n"),
                            "HSTI_UPDATE_EXPECTED is refused under CI (CI=true)");
    // A different output: refused, then compared with the file, not written.
    ::testing::TestPartResultArray failures;
    {
      const ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      ExpectOutput(file, "new\n");
    }
    ASSERT_EQ(failures.size(), 2);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("refused under CI"),
              std::string::npos);
    EXPECT_NE(std::string(failures.GetTestPartResult(1).message()).find("the output differs"),
              std::string::npos);
  }
  EXPECT_EQ(Contents(file), "old\n");
  // On a developer's machine (CI unset, or off) the switch writes the file.
  for (const char* ciValue : {static_cast<const char*>(nullptr), "false", "0"}) {
    const EnvValue update("HSTI_UPDATE_EXPECTED", "1");
    const EnvValue ci("CI", ciValue);
    ExpectOutput(file, "new\n");
    EXPECT_EQ(Contents(file), "new\n") << "CI=" << (ciValue != nullptr ? ciValue : "(unset)");
    std::ofstream(file, std::ios::binary) << "old\n";
  }
}

// scripts/test.sh, copied with a stand-in for its first stage that says it
// ran and fails: with the switch on, nothing runs; with it off, the stage
// runs (so the refusal is what stops the first case).
TEST(ExpectedOutput, TestScriptRefusesTheUpdateBeforeAnyStage) {
  ScratchDir dir;
  const std::string scripts = dir.Path("scripts");
  ASSERT_EQ(
      RunCommand("mkdir " + scripts + " && cp " + HSTI_SOURCE_DIR + "/scripts/test.sh " + scripts).status, 0);
  std::ofstream(scripts + "/install-deps.sh") << "echo 'install-deps.sh ran'\nexit 1\n";
  const struct {
    const char* name;
    const char* value;
  } cases[] = {{"test_sh_refuses", "1"}, {"test_sh_runs_with_0", "0"}};
  for (const auto& c : cases) {
    const std::string shown = std::string("HSTI_UPDATE_EXPECTED=") + c.value;
    ExpectOutput(std::string(HSTI_SOURCE_DIR) + "/tests/tools/expected/golden/" + c.name + ".txt",
                 RunTool(shown + " bash " + scripts + "/test.sh", shown + " bash scripts/test.sh", "",
                         {{"regex:\\([0-9]+ s\\)", "(N s)"}})
                     .text);
  }
}

}  // namespace
