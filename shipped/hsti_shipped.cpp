// hsti-shipped: runs the production image (the PE32+ file itself) and the
// host build of the driver through every scenario of hsti-run on the
// emulated platform and compares what they do: the access record, the
// boot-service calls, the pool left, the published tables, the entry's
// status and what the image's callbacks do later. Prints one line per
// scenario; exits 0 when every scenario matches, 1 when one differs, a run
// failed or this process cannot serve the image at all (the reason, such as
// a physical window already taken or a missing processor feature, is on
// stderr), 2 on a bad command line.
//
// --cpuid PATH chooses how the image's CPUID instructions are served:
// "fault" (CPUID faulting), "breakpoints" (a hardware breakpoint on each
// CPUID site of the image) or "auto" (faulting where the processor has it;
// the default). The last line says how many scenarios ran on each path.
//
// --host VARIANT compares with a loaded host driver image of that variant
// ("print": debug print on) instead of the driver linked in.
//
// --figures prints, per scenario and build, the instructions the entry ran in
// the driver's own code (counted by single steps, for entries that end
// soon), its time, its peak stack depth and the pool it left.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hsti_version.h"
#include "shipped/diff.h"
#include "shipped/pe_image.h"
#include "shipped/trap.h"

namespace {

using shipped::Build;

constexpr int kTimingRuns = 5;
constexpr uint64_t kCountedAccesses = 10000;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first lines where the reports part, with a little context.
void ShowDifference(const std::string& host, const std::string& shipped) {
  const std::vector<std::string> a = Lines(host), b = Lines(shipped);
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
  const size_t from = i > 3 ? i - 3 : 0;
  for (size_t k = from; k < i; k++) std::printf("      %s\n", a[k].c_str());
  for (size_t k = i; k < i + 6 && k < a.size(); k++) std::printf("  host    %s\n", a[k].c_str());
  for (size_t k = i; k < i + 6 && k < b.size(); k++) std::printf("  shipped %s\n", b[k].c_str());
}

// The usage: asked for (--help) on standard output, after a bad command
// line on standard error.
int Usage(const char* program, bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: %s IMAGE.efi [--map MAP] [--host VARIANT] [--cpuid auto|fault|breakpoints]\n"
               "       [--only NAME] [--show] [--figures]\n"
               "       %s --help | --version\n"
               "Runs the production image and the host build through every hsti-run scenario and compares\n"
               "their access records, boot-service calls, pool left, tables and status.\n"
               "--host print compares with the host build's print-enabled driver image (for the image\n"
               "built with debug print on); the default is the driver linked into this program.\n"
               "--cpuid serves the image's CPUID by CPUID faulting, by hardware breakpoints on its CPUID\n"
               "sites, or (auto, the default) by faulting where the processor has it.\n",
               program, program);
  return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return Usage(argv[0], true);
  }
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("hsti-shipped %s\n", HSTI_VERSION);
      return 0;
    }
  }
  if (argc < 2) return Usage(argv[0]);
  shipped::ShippedFiles files;
  std::string imagePath = argv[1];
  files.map = imagePath.size() > 4 ? imagePath.substr(0, imagePath.size() - 4) + ".map" : "";
  std::string only;
  bool show = false, figures = false;
  for (int i = 2; i < argc; i++) {
    if (std::strcmp(argv[i], "--map") == 0 && i + 1 < argc) {
      files.map = argv[++i];
    } else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
      files.hostVariant = argv[++i];
    } else if (std::strcmp(argv[i], "--cpuid") == 0 && i + 1 < argc) {
      const std::string path = argv[++i];
      if (path == "auto") {
        files.cpuid = shipped::CpuidPath::Auto;
      } else if (path == "fault") {
        files.cpuid = shipped::CpuidPath::Fault;
      } else if (path == "breakpoints") {
        files.cpuid = shipped::CpuidPath::Breakpoint;
      } else {
        return Usage(argv[0]);
      }
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--show") == 0) {
      show = true;
    } else if (std::strcmp(argv[i], "--figures") == 0) {
      figures = true;
    } else {
      return Usage(argv[0]);
    }
  }
  std::string error;
  files.image = shipped::ReadFile(imagePath, &error);
  if (files.image.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  {
    // The image is refused here, before any run, when it is damaged.
    shipped::PeImage check;
    if (!check.Load(files.image)) {
      std::fprintf(stderr, "%s: %s\n", imagePath.c_str(), check.error().c_str());
      return 1;
    }
  }
  // Whether this process can serve the image at all, before any scenario.
  const shipped::Scenario probe{"default", {}};
  {
    shipped::EntryFigures probeFigures;
    const std::string report =
        shipped::RunInChild(Build::Shipped, probe, files, shipped::Mode::Compare, &probeFigures);
    if (report.rfind("the run exited with status 5", 0) == 0) {
      std::fprintf(stderr, "hsti-shipped: this process cannot run the image (the reason is above)\n");
      return 1;
    }
    if (!figures) std::printf("CPUID served by %s\n", shipped::CpuidPathName(probeFigures.cpuidPath));
  }

  size_t runs = 0, differ = 0, byFault = 0, byBreakpoint = 0;
  uint64_t baseline = 0;
  if (figures) {
    std::printf(
        "| scenario | accesses | host instructions | shipped instructions | host µs | shipped µs | "
        "host stack | shipped stack | host pool | shipped pool |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  }
  for (const shipped::Scenario& s : shipped::AllScenarios()) {
    if (!only.empty() && s.name != only) continue;
    // The backend probe runs no entry: it has no figures.
    if (figures && s.backend) continue;
    runs++;
    shipped::EntryFigures hostFigures, shippedFigures;
    const shipped::Mode mode = figures ? shipped::Mode::Figures : shipped::Mode::Compare;
    const std::string host = shipped::RunInChild(Build::Host, s, files, mode, &hostFigures);
    const std::string image = shipped::RunInChild(Build::Shipped, s, files, mode, &shippedFigures);
    const bool same = host == image && host.rfind("entry", 0) == 0;
    if (!same) differ++;
    if (shippedFigures.cpuidPath == shipped::CpuidPath::Fault) byFault++;
    if (shippedFigures.cpuidPath == shipped::CpuidPath::Breakpoint) byBreakpoint++;
    if (figures) {
      baseline = hostFigures.stackBaseline;
      // Times are the median of several runs, the builds taking turns.
      std::vector<double> hostTimes{hostFigures.microseconds}, shippedTimes{shippedFigures.microseconds};
      for (int rep = 1; rep < kTimingRuns; rep++) {
        shipped::EntryFigures f;
        shipped::RunInChild(Build::Host, s, files, shipped::Mode::Figures, &f);
        hostTimes.push_back(f.microseconds);
        shipped::RunInChild(Build::Shipped, s, files, shipped::Mode::Figures, &f);
        shippedTimes.push_back(f.microseconds);
      }
      // Single steps cost a signal each: only entries that end soon.
      std::string hostCount = "-", shippedCount = "-";
      if (hostFigures.accesses < kCountedAccesses) {
        shipped::EntryFigures f;
        shipped::RunInChild(Build::Host, s, files, shipped::Mode::Count, &f);
        hostCount = std::to_string(f.instructions);
        shipped::RunInChild(Build::Shipped, s, files, shipped::Mode::Count, &f);
        shippedCount = std::to_string(f.instructions);
      }
      std::printf("| %s%s | %" PRIu64 " | %s | %s | %.0f | %.0f | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                  " / %" PRIu64 " | %" PRIu64 " / %" PRIu64 " |\n",
                  s.name.c_str(), same ? "" : " (DIFFERENT)", hostFigures.accesses, hostCount.c_str(),
                  shippedCount.c_str(), Median(hostTimes), Median(shippedTimes), hostFigures.stackBytes,
                  shippedFigures.stackBytes, hostFigures.poolBlocks, hostFigures.poolBytes,
                  shippedFigures.poolBlocks, shippedFigures.poolBytes);
      continue;
    }
    std::printf("%-9s %s (%zu report lines)\n", same ? "same" : "DIFFERENT", s.name.c_str(),
                Lines(host).size());
    if (!same) ShowDifference(host, image);
    if (show) std::printf("--- host\n%s--- shipped\n%s", host.c_str(), image.c_str());
  }
  if (figures) {
    std::printf("\nstack baseline (the harness's call of an entry that returns at once): %" PRIu64 " bytes\n",
                baseline);
  }
  std::printf("%zu scenarios, %zu differ; CPUID served by faulting in %zu, by breakpoints in %zu\n", runs,
              differ, byFault, byBreakpoint);
  return differ == 0 && runs != 0 ? 0 : 1;
}
