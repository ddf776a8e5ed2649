// Whole-output tests of the host tools: a run's command line, standard
// output, standard error and exit status are compared, as one text, with a
// checked-in expected file, so that a changed, missing or extra line fails.
//
// The expected file holds
//   $ <tool> <arguments>
//   <standard output>
//   --- standard error          (only when there is any)
//   <standard error>
//   --- exit status N
// After a deliberate change of a tool's output, run the tests with
// HSTI_UPDATE_EXPECTED=1 in the environment: each test then writes its
// expected file instead of comparing, and the diff shows what changed. CI
// and scripts/test.sh refuse the variable.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/run_command.h"

using Replacements = std::vector<std::pair<std::string, std::string>>;

// `text` with each pair of `replace` applied in order: the first text turned
// into the second, or, when it starts with "regex:", every match of the
// regular expression behind it.
inline std::string Normalized(std::string text, const Replacements& replace) {
  for (const auto& [from, to] : replace) {
    if (from.rfind("regex:", 0) == 0) {
      text = std::regex_replace(text, std::regex(from.substr(6)), to);
      continue;
    }
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

struct ToolRun {
  std::string text;  // the command line, the outputs and the exit status as above
  int status = -1;
};

// Runs `program arguments`; the command line in the text names the program
// by `name`. Each pair of `replace` turns a text that differs from run to run
// (a scratch directory, an address) into a fixed one, in the command line and
// in the outputs; a pair whose first text starts with "regex:" is a regular
// expression.
inline ToolRun RunTool(const std::string& program, const std::string& name, const std::string& arguments,
                       const Replacements& replace = {}) {
  static ScratchDir errors;
  static int runs = 0;
  const std::string errFile = errors.Path("stderr" + std::to_string(runs++));
  // In a subshell of its own: RunCommand's redirection of standard error
  // then applies to the subshell, not to the tool.
  const CommandResult out = RunCommand("(" + program + " " + arguments + " 2>" + errFile + ")", false);
  std::ifstream in(errFile, std::ios::binary);
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ToolRun run;
  run.status = out.status;
  run.text = "$ " + name + (arguments.empty() ? "" : " " + arguments) + "\n" + out.output;
  if (!out.output.empty() && out.output.back() != '\n') run.text += "\n(no line end)\n";
  if (!err.empty())
    run.text += "--- standard error\n" + err + (err.back() != '\n' ? "\n(no line end)\n" : "");
  run.text = Normalized(run.text + "--- exit status " + std::to_string(out.status) + "\n", replace);
  return run;
}

// The arguments of a case, with $FILE turned into the path of `file` in
// `dir`, written there from `input`, and $DIR/ into the directory's path.
inline std::string CaseArguments(std::string arguments, const ScratchDir& dir, const std::string& input,
                                 const std::string& file = "input") {
  const size_t at = arguments.find("$FILE");
  if (at != std::string::npos) {
    std::ofstream(dir.Path(file), std::ios::binary) << input;
    arguments.replace(at, 5, dir.Path(file));
  }
  for (size_t dirAt = arguments.find("$DIR/"); dirAt != std::string::npos; dirAt = arguments.find("$DIR/"))
    arguments.replace(dirAt, 5, dir.Path(""));
  return arguments;
}

// Whether the environment variable `name` is switched on: set, not empty
// and not starting with 0 ("false" also counts as off for CI).
inline bool SwitchedOn(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && *value != '0' && std::string(value) != "false";
}

// Compares `text` with the file `path` (absolute), or writes it there when
// HSTI_UPDATE_EXPECTED is set on a developer's machine. Under CI (CI set, as
// .ci/run sets it) the update is refused: a run that rewrites what it
// compares with could not fail, so the case fails and the file is compared,
// not written.
inline void ExpectOutput(const std::string& path, const std::string& text) {
  if (SwitchedOn("HSTI_UPDATE_EXPECTED")) {
    if (!SwitchedOn("CI")) {
      std::ofstream(path, std::ios::binary) << text;
      return;
    }
    ADD_FAILURE() << "HSTI_UPDATE_EXPECTED is refused under CI (CI=" << std::getenv("CI")
                  << "): expected files are rewritten only on a developer's machine, and the diff reviewed; "
                  << path << " is compared, not written";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "no expected output " << path << " (HSTI_UPDATE_EXPECTED=1 writes it); the output was:\n"
                  << text;
    return;
  }
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(expected, text) << "the output differs from " << path;
}
