// Runs a host tool as a child process for the tests of the tools, and gives
// each test a scratch directory of its own.
#pragma once

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

struct CommandResult {
  int status;          // the exit status, or -1 when the tool did not exit normally
  std::string output;  // standard output, and standard error unless left out
};

// With `withStderr` false, standard error goes to /dev/null and the output
// is standard output alone.
inline CommandResult RunCommand(const std::string& command, bool withStderr = true) {
  CommandResult run{-1, ""};
  FILE* p = popen((command + (withStderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  const int raw = pclose(p);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// A fresh directory under $TMPDIR (or /tmp), removed with what it holds when
// the object goes: no two tests, processes or runs share a file name.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hsti-test-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~ScratchDir() {
    nftw(
        path_.c_str(),
        [](const char* file, const struct stat*, int, struct FTW*) { return std::remove(file); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The path of `name` inside the directory.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
