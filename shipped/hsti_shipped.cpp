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

// The usage, asked for with --help: on standard output.
int Usage() {
  std::printf(
      "usage: hsti-shipped IMAGE.efi [--map MAP] [--host VARIANT] [--cpuid auto|fault|breakpoints]\n"
      "       [--only NAME] [--show] [--figures]\n"
      "       hsti-shipped --help | --version\n"
      "Runs the production image and the host build through every hsti-run scenario and compares\n"
      "their access records, boot-service calls, pool left, tables and status.\n"
      "--host print compares with the host build's print-enabled driver image (for the image\n"
      "built with debug print on); the default is the driver linked into this program.\n"
      "--cpuid serves the image's CPUID by CPUID faulting, by hardware breakpoints on its CPUID\n"
      "sites, or (auto, the default) by faulting where the processor has it.\n"
      "Exit status: 0 every scenario the same, 1 one differs, a run failed or this process cannot\n"
      "run the image, 2 a bad command line.\n");
  return 0;
}

// A bad command line: one line on standard error, what was wrong and where
// the usage is.
int UsageError(const std::string& why) {
  std::fprintf(stderr, "hsti-shipped: %s (hsti-shipped --help shows the usage)\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return Usage();
  }
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("hsti-shipped %s\n", HSTI_VERSION);
      return 0;
    }
  }
  if (argc < 2) return UsageError("no IMAGE.efi given");
  if (argv[1][0] == '-') return UsageError(std::string("IMAGE.efi comes first, before ") + argv[1]);
  shipped::ShippedFiles files;
  std::string imagePath = argv[1];
  files.map = imagePath.size() > 4 ? imagePath.substr(0, imagePath.size() - 4) + ".map" : "";
  std::string only;
  bool show = false, figures = false;
  for (int i = 2; i < argc; i++) {
    const std::string option = argv[i];
    const bool valued = option == "--map" || option == "--host" || option == "--cpuid" || option == "--only";
    if (valued && i + 1 >= argc) return UsageError(option + " needs a value");
    if (option == "--map") {
      files.map = argv[++i];
    } else if (option == "--host") {
      files.hostVariant = argv[++i];
    } else if (option == "--cpuid") {
      const std::string path = argv[++i];
      if (path == "auto") {
        files.cpuid = shipped::CpuidPath::Auto;
      } else if (path == "fault") {
        files.cpuid = shipped::CpuidPath::Fault;
      } else if (path == "breakpoints") {
        files.cpuid = shipped::CpuidPath::Breakpoint;
      } else {
        return UsageError("--cpuid " + path + ": not auto, fault or breakpoints");
      }
    } else if (option == "--only") {
      only = argv[++i];
    } else if (option == "--show") {
      show = true;
    } else if (option == "--figures") {
      figures = true;
    } else if (option[0] == '-') {
      return UsageError("unknown option " + option);
    } else {
      return UsageError("one IMAGE.efi only (" + imagePath + " and " + option + " given)");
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
