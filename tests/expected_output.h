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
// A case whose output shares most of its lines with another case's (its
// base: one whole file for each shape of output) may store only what differs,
// in <case>.differs beside the base's file:
//   base: <base case>
//   @ <line> -<count>     from the base's line <line> (1 is the first), <count>
//   +<line>               lines go, and the "+" lines below come in their place
// with the hunks in the base's order, none overlapping. The base's expected
// text (whole, or itself a differs file) with the hunks applied is compared
// whole with the output, so a changed line of the base fails every case
// built on it.
// After a deliberate change of a tool's output, run the tests with
// HSTI_UPDATE_EXPECTED=1 in the environment: each test then writes its
// expected file (whole, or what differs from its base's output of the same
// run) instead of comparing, and the diff shows what changed. CI and
// scripts/test.sh refuse the variable.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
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

// Whether an expected file is to be written rather than compared:
// HSTI_UPDATE_EXPECTED set on a developer's machine. Under CI (CI set, as
// .ci/run sets it) the update is refused: a run that rewrites what it
// compares with could not fail, so the case fails and `path` is compared, not
// written.
inline bool UpdateExpected(const std::string& path) {
  if (!SwitchedOn("HSTI_UPDATE_EXPECTED")) return false;
  if (!SwitchedOn("CI")) return true;
  ADD_FAILURE() << "HSTI_UPDATE_EXPECTED is refused under CI (CI=" << std::getenv("CI")
                << "): expected files are rewritten only on a developer's machine, and the diff reviewed; "
                << path << " is compared, not written";
  return false;
}

// The file's contents, or nothing when it cannot be read.
inline std::optional<std::string> FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `text` cut into its lines, without their line ends; a text that does not
// end with one has no place in a differs file (the tools' texts always do).
inline std::optional<std::vector<std::string>> LineEndedLines(const std::string& text) {
  if (!text.empty() && text.back() != '\n') return std::nullopt;
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The contents of a differs file naming `base`, for `text` against `baseText`:
// the hunks of a shortest edit (the most lines in common, kept in order).
inline std::string MakeDiffers(const std::string& base, const std::string& baseText,
                               const std::string& text) {
  const std::vector<std::string> a = LineEndedLines(baseText).value_or(std::vector<std::string>{});
  const std::vector<std::string> b = LineEndedLines(text).value_or(std::vector<std::string>{});
  // common[i][j]: how many lines a[i..] and b[j..] have in common at the most.
  std::vector<std::vector<size_t>> common(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;)
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
  std::string out = "base: " + base + "\n";
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    const size_t from = i;
    std::string added;
    while ((i < a.size() || j < b.size()) && !(i < a.size() && j < b.size() && a[i] == b[j])) {
      if (j == b.size() || (i < a.size() && common[i + 1][j] >= common[i][j + 1])) {
        ++i;
      } else {
        added += "+" + b[j++] + "\n";
      }
    }
    out += "@ " + std::to_string(from + 1) + " -" + std::to_string(i - from) + "\n" + added;
  }
  return out;
}

// The base a differs file names (its first line), or nothing.
inline std::optional<std::string> DiffersBase(const std::string& differs) {
  const std::string tag = "base: ";
  const size_t end = differs.find('\n');
  if (differs.rfind(tag, 0) != 0 || end == std::string::npos || end == tag.size()) return std::nullopt;
  return differs.substr(tag.size(), end - tag.size());
}

// `baseText` with the hunks of `differs` applied, or nothing with the reason
// in `error`: a malformed line, or a hunk out of order or past the base's end.
inline std::optional<std::string> AppliedDiffers(const std::string& baseText, const std::string& differs,
                                                 std::string& error) {
  const std::optional<std::vector<std::string>> base = LineEndedLines(baseText);
  const std::optional<std::vector<std::string>> lines = LineEndedLines(differs);
  if (!base || !lines || !DiffersBase(differs)) {
    error =
        "the base's text or the differs file lacks its last line end, or the first line is not \"base: "
        "<case>\"";
    return std::nullopt;
  }
  std::string out;
  size_t next = 0;  // the base's first line not yet copied or removed
  for (size_t n = 1; n < lines->size(); ++n) {
    const std::string& line = (*lines)[n];
    if (!line.empty() && line[0] == '+' && n > 1) {
      out += line.substr(1) + "\n";
      continue;
    }
    unsigned long from = 0;
    unsigned long count = 0;
    if (std::sscanf(line.c_str(), "@ %lu -%lu", &from, &count) != 2 ||
        line != "@ " + std::to_string(from) + " -" + std::to_string(count)) {
      error = "line " + std::to_string(n + 1) +
              " is neither \"@ <line> -<count>\" nor, after one, \"+<line>\": " + line;
      return std::nullopt;
    }
    if (from == 0 || from - 1 < next || from - 1 + count > base->size()) {
      error = "line " + std::to_string(n + 1) + " (" + line + ") is out of order or past the base's " +
              std::to_string(base->size()) + " lines";
      return std::nullopt;
    }
    for (; next < from - 1; ++next) out += (*base)[next] + "\n";
    next += count;
  }
  for (; next < base->size(); ++next) out += (*base)[next] + "\n";
  return out;
}

// The expected text of the case `name` in the folder `dir`: <name>.txt, or
// <name>.differs applied to its base's expected text (bases at most eight
// deep, so that a circle of bases ends); nothing, with the reason in `error`.
inline std::optional<std::string> ExpectedText(const std::string& dir, const std::string& name,
                                               std::string& error, int depth = 0) {
  if (const std::optional<std::string> whole = FileText(dir + "/" + name + ".txt")) return whole;
  const std::string path = dir + "/" + name + ".differs";
  const std::optional<std::string> differs = FileText(path);
  if (!differs) {
    error = "no expected output " + dir + "/" + name + ".txt or .differs";
    return std::nullopt;
  }
  const std::optional<std::string> base = DiffersBase(*differs);
  if (!base || depth == 8) {
    error = path + (base ? ": bases more than eight deep" : ": the first line is not \"base: <case>\"");
    return std::nullopt;
  }
  const std::optional<std::string> baseText = ExpectedText(dir, *base, error, depth + 1);
  if (!baseText) return std::nullopt;
  std::optional<std::string> text = AppliedDiffers(*baseText, *differs, error);
  if (!text) error = path + ": " + error;
  return text;
}

// Compares `text` with the file `path` (absolute, <case>.txt), or writes it
// there when HSTI_UPDATE_EXPECTED is set on a developer's machine (removing a
// <case>.differs the case was stored as before).
inline void ExpectOutput(const std::string& path, const std::string& text) {
  if (UpdateExpected(path)) {
    std::ofstream(path, std::ios::binary) << text;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0)
      std::remove((path.substr(0, path.size() - 4) + ".differs").c_str());
    return;
  }
  const std::optional<std::string> expected = FileText(path);
  if (!expected) {
    ADD_FAILURE() << "no expected output " << path << " (HSTI_UPDATE_EXPECTED=1 writes it); the output was:\n"
                  << text;
    return;
  }
  EXPECT_EQ(*expected, text) << "the output differs from " << path;
}

// Compares `text`, whole, with the expected text of the case `name` stored
// in `dir` as <name>.differs against the case `base`. With
// HSTI_UPDATE_EXPECTED set on a developer's machine it writes <name>.differs
// instead (removing a <name>.txt the case was stored as before), against
// `baseOutput()`: the base's output in this run, so that the order in which
// the cases run does not matter.
inline void ExpectOutputAgainst(const std::string& dir, const std::string& name, const std::string& base,
                                const std::string& text, const std::function<std::string()>& baseOutput) {
  const std::string path = dir + "/" + name + ".differs";
  if (UpdateExpected(path)) {
    const std::string baseText = baseOutput();
    if (!LineEndedLines(text) || !LineEndedLines(baseText)) {
      ADD_FAILURE() << "a text without its last line end is stored whole, not as " << path;
      return;
    }
    std::ofstream(path, std::ios::binary) << MakeDiffers(base, baseText, text);
    std::remove((dir + "/" + name + ".txt").c_str());
    return;
  }
  if (FileText(dir + "/" + name + ".txt")) {
    ADD_FAILURE() << name << " is stored both whole and as " << path << ": remove the one that is not meant";
    return;
  }
  const std::optional<std::string> differs = FileText(path);
  if (differs && DiffersBase(*differs) != base) {
    ADD_FAILURE() << path << " names the base \"" << DiffersBase(*differs).value_or("") << "\", the case \""
                  << base << "\"";
    return;
  }
  std::string error;
  const std::optional<std::string> expected = ExpectedText(dir, name, error);
  if (!expected) {
    ADD_FAILURE() << error << " (HSTI_UPDATE_EXPECTED=1 writes it); the output was:\n" << text;
    return;
  }
  EXPECT_EQ(*expected, text) << "the output differs from " << path << " applied to " << base << "'s";
}
