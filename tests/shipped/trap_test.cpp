// The fault handler: code in a loaded image, in the encodings the real
// backend compiles to, makes its privileged instructions and physical
// accesses, and the machine's record shows the seam calls they became.
// Every case runs on both CPUID paths: "auto" (CPUID faulting where the
// processor has it) and "breakpoints" (forced), so the fallback is proven on
// every machine.
#include "shipped/trap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "emu/machine.h"
#include "emu/platform.h"
#include "shipped/pe_image.h"
#include "shipped/shipped_image.h"
#include "tests/shipped/pe_builder.h"
#include "tests/support/access.h"

namespace shipped {
// Test names and messages show the path by its name.
void PrintTo(CpuidPath path, std::ostream* out) { *out << CpuidPathName(path); }
}  // namespace shipped

namespace {

using support::Acc;

// The third argument (R8) is EBX's value for the OUT-with-EBX sequence.
using Fn = uint64_t __attribute__((ms_abi)) (uint64_t, uint64_t, uint64_t);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Loads `code` as an image in `image` and registers it with its CPUID sites
// (found in its bytes), PAUSE breakpointed at `pauseOffset` of the code and
// the OUT-with-EBX range at [exFrom, exTo) when given.
Fn* LoadImage(shipped::PeImage* image, const std::vector<uint8_t>& code, int pauseOffset = -1,
              int exFrom = -1, int exTo = -1) {
  if (!image->Load(shipped_test::MakePe(code).bytes)) {
    ADD_FAILURE() << image->error();
    return nullptr;
  }
  const uint64_t base = reinterpret_cast<uint64_t>(image->base());
  const uint64_t code0 = base + 0x1000;
  std::vector<uint64_t> sites;
  for (uint32_t rva : shipped::FindCpuidSites(*image)) sites.push_back(base + rva);
  std::string error;
  if (!shipped::TrapsAddImage(base, image->size(),
                              pauseOffset < 0 ? 0 : code0 + static_cast<uint64_t>(pauseOffset),
                              exFrom < 0 ? 0 : code0 + static_cast<uint64_t>(exFrom),
                              exTo < 0 ? 0 : code0 + static_cast<uint64_t>(exTo), sites, &error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  MachineLogClear();
  return reinterpret_cast<Fn*>(image->entry());
}

class Trap : public ::testing::TestWithParam<shipped::CpuidPath> {
 protected:
  Fn* Load(const std::vector<uint8_t>& code, int pauseOffset = -1, int exFrom = -1, int exTo = -1) {
    return LoadImage(&image_, code, pauseOffset, exFrom, exTo);
  }

  // Under a sanitizer its shadow memory covers the physical window, so the
  // handler cannot serve an image there: the one case that skips. Anywhere
  // else a machine that lacks what the handler needs fails the test and
  // names what is missing.
  void SetUp() override {
    std::string error;
    if (!shipped::TrapsInstall(GetParam(), &error)) {
      if (kSanitized) GTEST_SKIP() << "under the address sanitizer: " << error;
      FAIL() << error;
    }
    if (GetParam() == shipped::CpuidPath::Breakpoint) {
      EXPECT_EQ(shipped::TrapsCpuidPath(), shipped::CpuidPath::Breakpoint);
    } else {
      EXPECT_NE(shipped::TrapsCpuidPath(), shipped::CpuidPath::Auto);
    }
  }
  void TearDown() override { shipped::TrapsClearImages(); }

  emu::Platform platform_;
  shipped::PeImage image_;
};

INSTANTIATE_TEST_SUITE_P(Cpuid, Trap,
                         ::testing::Values(shipped::CpuidPath::Auto, shipped::CpuidPath::Breakpoint),
                         [](const ::testing::TestParamInfo<shipped::CpuidPath>& info) {
                           return std::string(info.param == shipped::CpuidPath::Auto ? "auto"
                                                                                     : "breakpoints");
                         });

void ExpectRecord(const std::vector<Access>& want, const char* what) {
  EXPECT_EQ(support::Record(), want) << what;
}

struct Case {
  const char* what;
  std::vector<uint8_t> code;  // ms_abi: arguments in RCX and RDX, result in RAX
  uint64_t a, b;
  uint64_t result;  // checked unless ~0
  std::vector<Access> record;
};

// Each sequence is how the real backend's accessor is compiled.
TEST_P(Trap, ServesEachPrivilegedInstructionFromTheMachine) {
  MachineSetMsr(0xC0010063, 0x1234567800000005);
  MachineSetTsc(0x100000000, 0x10);
  MachineSetCr4(0x668);
  MachineSetDebuggerAnswer(0xBEEF);
  const Case cases[] = {
      {"OUT 8",
       {0x89, 0xD0, 0x89, 0xCA, 0xEE, 0xC3},
       0x80,
       0x1A5,
       ~0ULL,
       {Acc(AccessKind::PortWrite, 1, 0x80, 0xA5, 0)}},
      {"OUT 16",
       {0x89, 0xD0, 0x89, 0xCA, 0x66, 0xEF, 0xC3},
       0xE0,
       0xDEAD,
       ~0ULL,
       {Acc(AccessKind::PortWrite, 2, 0xE0, 0xDEAD, 0)}},
      {"OUT 32",
       {0x89, 0xD0, 0x89, 0xCA, 0xEF, 0xC3},
       0x80,
       0x12345678,
       ~0ULL,
       {Acc(AccessKind::PortWrite, 4, 0x80, 0x12345678, 0)}},
      {"IN 8 from an immediate port, no device",
       {0x31, 0xC0, 0xE4, 0x71, 0xC3},
       0,
       0,
       0xFF,
       {Acc(AccessKind::PortRead, 1, 0x71, 0xFF, 0)}},
      {"IN 16 from DX keeps the upper bits",
       {0x48, 0x89, 0xC8, 0x66, 0xED, 0xC3},
       0x1234567800000072,
       0x72,
       0x123456780000FFFF,
       {Acc(AccessKind::PortRead, 2, 0x72, 0xFFFF, 0)}},
      {"RDMSR",
       {0x0F, 0x32, 0x48, 0xC1, 0xE2, 0x20, 0x89, 0xC0, 0x48, 0x09, 0xD0, 0xC3},
       0xC0010063,
       0,
       0x1234567800000005,
       {Acc(AccessKind::MsrRead, 8, 0xC0010063, 0x1234567800000005, 0)}},
      {"WRMSR",
       {0x48, 0x89, 0xD0, 0x48, 0xC1, 0xEA, 0x20, 0x0F, 0x30, 0xC3},
       0xC0010064,
       0xAABBCCDD11223344,
       ~0ULL,
       {Acc(AccessKind::MsrWrite, 8, 0xC0010064, 0xAABBCCDD11223344, 0)}},
      {"RDTSC",
       {0x0F, 0x31, 0x48, 0xC1, 0xE2, 0x20, 0x89, 0xC0, 0x48, 0x09, 0xD0, 0xC3},
       0,
       0,
       0x100000010,
       {Acc(AccessKind::TscRead, 8, 0, 0x100000010, 0)}},
      {"DR2 write, DR2 and DR3 read",
       {0x0F, 0x23, 0xD1, 0x0F, 0x21, 0xD8, 0x0F, 0x21, 0xD0, 0xC3},
       0xFEA10570,
       0,
       0xFEA10570,
       {Acc(AccessKind::DrWrite, 8, 2, 0xFEA10570, 0), Acc(AccessKind::DrRead, 8, 3, 0, 0),
        Acc(AccessKind::DrRead, 8, 2, 0xFEA10570, 0)}},
      {"DR7 write and read (R9 through REX)",
       {0x49, 0x89, 0xC9, 0x41, 0x0F, 0x23, 0xF9, 0x41, 0x0F, 0x21, 0xF9, 0x4C, 0x89, 0xC8, 0xC3},
       0x30000,
       0,
       0x30000,
       {Acc(AccessKind::DrWrite, 8, 7, 0x30000, 0), Acc(AccessKind::DrRead, 8, 7, 0x30000, 0)}},
      {"CR4 read and write",
       {0x0F, 0x20, 0xE0, 0x48, 0x0D, 0x00, 0x10, 0x00, 0x00, 0x0F, 0x22, 0xE0, 0xC3},
       0,
       0,
       0x1668,
       {Acc(AccessKind::Cr4Read, 8, 4, 0x668, 0), Acc(AccessKind::Cr4Write, 8, 4, 0x1668, 0)}},
      {"debugger query",
       {0x9C, 0x53, 0x51, 0x52, 0x56, 0x31, 0xF6, 0xB8, 0x0B, 0xD0, 0xCC, 0xBA, 0xBB, 0x02,
        0x00, 0x00, 0x00, 0x0F, 0xA2, 0x0F, 0xB7, 0xC6, 0x5E, 0x5A, 0x59, 0x5B, 0x9D, 0xC3},
       0,
       0,
       0xBEEF,
       {Acc(AccessKind::DebuggerQuery, 0, 0xBACCD00B, 0xBEEF, 2)}},
      {"OUT 32 with EBX",
       {0x53, 0x89, 0xD0, 0x89, 0xCA, 0x44, 0x89, 0xC3, 0xEF, 0x5B, 0xC3},
       0x12345402,
       0x5F535452,
       ~0ULL,
       {Acc(AccessKind::PortWriteEx, 4, 0x12345402, 0x5F535452, 0x0BADF00D)}},
  };
  // The Ex case's OUT sits at offset 8 of its code.
  for (const Case& c : cases) {
    const bool ex = std::string(c.what) == "OUT 32 with EBX";
    Fn* fn = Load(c.code, -1, ex ? 8 : -1, ex ? 9 : -1);
    ASSERT_NE(fn, nullptr);
    const uint64_t result = fn(c.a, c.b, 0x0BADF00D);
    if (c.result != ~0ULL) {
      EXPECT_EQ(result, c.result) << c.what;
    }
    ExpectRecord(c.record, c.what);
    shipped::TrapsClearImages();
    image_.Unload();
  }
}

// Loads and stores at physical addresses, in the backend's encodings and a
// few others the decoder must read right (AH, a REX byte register, SIB and
// displacement forms). The PCI window's host bridge index/data pair and the
// co-processor window are the devices behind them; nothing answers at
// 0xE0000000, which reads all ones.
TEST_P(Trap, ServesPhysicalLoadsAndStores) {
  const Case cases[] = {
      {"store 32, load 32",
       {0x89, 0x11, 0x8B, 0x41, 0x04, 0xC3},
       0xF00000B8,
       0x13B102E0,
       0xFEA00101,
       {Acc(AccessKind::MemWrite, 4, 0xF00000B8, 0x13B102E0, 0),
        Acc(AccessKind::MemRead, 4, 0xF00000BC, 0xFEA00101, 0)}},
      {"store 64",
       {0x48, 0x89, 0x11, 0xC3},
       0xFEA10574,
       0x1122334455667788,
       ~0ULL,
       {Acc(AccessKind::MemWrite, 8, 0xFEA10574, 0x1122334455667788, 0)}},
      {"store 16 and 8",
       {0x66, 0x89, 0x11, 0x88, 0x51, 0x02, 0xC3},
       0xFEA10570,
       0xABCD,
       ~0ULL,
       {Acc(AccessKind::MemWrite, 2, 0xFEA10570, 0xABCD, 0),
        Acc(AccessKind::MemWrite, 1, 0xFEA10572, 0xCD, 0)}},
      {"load 8 into AH keeps AL",
       {0xB8, 0x34, 0x12, 0x00, 0x00, 0x8A, 0x21, 0xC3},
       0xE0000000,
       0,
       0xFF34,
       {Acc(AccessKind::MemRead, 1, 0xE0000000, 0xFF, 0)}},
      {"load 8 into SIL through REX, SIB with index",
       {0x56, 0x31, 0xF6, 0x40, 0x8A, 0x34, 0x11, 0x48, 0x89, 0xF0, 0x5E, 0xC3},
       0xE0000000,
       0x10,
       0xFF,
       {Acc(AccessKind::MemRead, 1, 0xE0000010, 0xFF, 0)}},
      {"load 16 into R10W keeps the rest, disp32",
       {0x49, 0xC7, 0xC2, 0x78, 0x56, 0x34, 0x12, 0x66, 0x44, 0x8B, 0x91, 0x00, 0x01, 0x00, 0x00, 0x4C, 0x89,
        0xD0, 0xC3},
       0xE0000000,
       0,
       0x1234FFFF,
       {Acc(AccessKind::MemRead, 2, 0xE0000100, 0xFFFF, 0)}},
  };
  for (const Case& c : cases) {
    Fn* fn = Load(c.code);
    ASSERT_NE(fn, nullptr);
    const uint64_t result = fn(c.a, c.b, 0);
    if (c.result != ~0ULL) {
      EXPECT_EQ(result, c.result) << c.what;
    }
    ExpectRecord(c.record, c.what);
    shipped::TrapsClearImages();
    image_.Unload();
  }
}

TEST_P(Trap, PauseIsRecordedAtTheBreakpoint) {
  // pause; pause; ret with the breakpoint on the second one only.
  Fn* fn = Load({0xF3, 0x90, 0xF3, 0x90, 0xC3}, 2);
  ASSERT_NE(fn, nullptr);
  fn(0, 0, 0);
  fn(0, 0, 0);
  ExpectRecord({Acc(AccessKind::Pause, 0, 0, 0, 0), Acc(AccessKind::Pause, 0, 0, 0, 0)}, "pause");
}

// The machine's budget handler jumps out of the fault handler; the next run
// still has its faults served (the signal mask was left as it was).
TEST_P(Trap, BudgetEndsASpinInsideTheHandlerAndRunsGoOn) {
  // loop: mov eax, [rcx]; jmp loop
  Fn* fn = Load({0x8B, 0x01, 0xEB, 0xFC});
  ASSERT_NE(fn, nullptr);
  for (int run = 0; run < 3; run++) {
    MachineLogClear();
    EXPECT_FALSE(platform_.RunBudgeted(100, [&] { fn(0xFEA10570, 0, 0); })) << run;
    EXPECT_EQ(emu::AccessLog().size(), 100u) << run;
  }
}

TEST_P(Trap, StopsAtAnInstructionItDoesNotServe) {
  // mov rax, cr0; ret
  EXPECT_EXIT(
      {
        Fn* fn = Load({0x0F, 0x20, 0xC0, 0xC3});
        if (fn != nullptr) fn(0, 0, 0);
      },
      ::testing::ExitedWithCode(4),
      "privileged instruction the harness does not serve at 0x[0-9a-f]+ \\(image\\+0x1000\\), bytes 0f 20 c0 "
      "c3");
  // CPUID for another leaf, and a write to DR3 (not an operation of the seam).
  EXPECT_EXIT(
      {
        Fn* fn = Load({0x31, 0xC0, 0x0F, 0xA2, 0xC3});
        if (fn != nullptr) fn(0, 0, 0);
      },
      ::testing::ExitedWithCode(4), "image\\+0x1002\\), bytes 0f a2 c3");
  EXPECT_EXIT(
      {
        Fn* fn = Load({0x0F, 0x23, 0xD9, 0xC3});
        if (fn != nullptr) fn(0, 0, 0);
      },
      ::testing::ExitedWithCode(4), "bytes 0f 23 d9 c3");
}

TEST_P(Trap, StopsAtAWildAccess) {
  // mov eax, [rcx] with RCX a null page address, then outside the window.
  for (uint64_t address : {0x10ULL, 0x100000000ULL}) {
    EXPECT_EXIT(
        {
          Fn* fn = Load({0x8B, 0x01, 0xC3});
          if (fn != nullptr) fn(address, 0, 0);
        },
        ::testing::ExitedWithCode(4), "image\\+0x1000\\), bytes 8b 01 c3.*address 0x");
  }
}

// Single steps count what runs in the image, served instructions included.
TEST_P(Trap, CountsTheInstructionsOfTheImage) {
  // nop; mov eax, [rcx]; nop; ret
  Fn* fn = Load({0x90, 0x8B, 0x01, 0x90, 0xC3});
  ASSERT_NE(fn, nullptr);
  const uint64_t low = reinterpret_cast<uint64_t>(image_.base());
  std::string error;
  uint64_t inside = 0, total = 0;
  ASSERT_TRUE(shipped::TrapsCountBegin(low, low + image_.size(), &error)) << error;
  fn(0xE0000000, 0, 0);
  shipped::TrapsCountEnd(&inside, &total);
  EXPECT_EQ(inside, 4u);
  EXPECT_GT(total, inside);
  ExpectRecord({Acc(AccessKind::MemRead, 4, 0xE0000000, 0xFFFFFFFF, 0)}, "read under single steps");
}

}  // namespace

namespace {

// An image's CPUID sites share the thread's four hardware breakpoints with
// the PAUSE breakpoints; an image that does not fit is refused whole.
class TrapBreakpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!shipped::TrapsInstall(shipped::CpuidPath::Breakpoint, &error)) {
      if (kSanitized) GTEST_SKIP() << "under the address sanitizer: " << error;
      FAIL() << error;
    }
  }
  void TearDown() override { shipped::TrapsClearImages(); }
  emu::Platform platform_;
};

// The debugger query: leaf 0xBACCD00B with EBX 2, the answer in SI.
const std::vector<uint8_t> kQuery = {0x56, 0x31, 0xF6, 0xB8, 0x0B, 0xD0, 0xCC, 0xBA, 0xBB, 0x02,
                                     0x00, 0x00, 0x00, 0x0F, 0xA2, 0x0F, 0xB7, 0xC6, 0x5E, 0xC3};

TEST_F(TrapBreakpoints, TwoImagesWithAPauseAndACpuidEachFitExactly) {
  MachineSetDebuggerAnswer(0x1234);
  // pause; the query; the pause at offset 0 of each image.
  std::vector<uint8_t> code = {0xF3, 0x90};
  code.insert(code.end(), kQuery.begin(), kQuery.end());
  shipped::PeImage a, b;
  Fn* fa = LoadImage(&a, code, 0);
  Fn* fb = LoadImage(&b, code, 0);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fa(0, 0, 0), 0x1234u);
  EXPECT_EQ(fb(0, 0, 0), 0x1234u);
  ExpectRecord({Acc(AccessKind::Pause, 0, 0, 0, 0), Acc(AccessKind::DebuggerQuery, 0, 0xBACCD00B, 0x1234, 2),
                Acc(AccessKind::Pause, 0, 0, 0, 0), Acc(AccessKind::DebuggerQuery, 0, 0xBACCD00B, 0x1234, 2)},
               "two images");
  // A third breakpointed image finds no free slot: refused, nothing set.
  shipped::PeImage c;
  ASSERT_TRUE(c.Load(shipped_test::MakePe(kQuery).bytes));
  std::string error;
  const uint64_t base = reinterpret_cast<uint64_t>(c.base());
  EXPECT_FALSE(shipped::TrapsAddImage(base, c.size(), 0, 0, 0, {base + 0x100D}, &error));
  EXPECT_EQ(error, "more images than the handler serves");
  shipped::TrapsRemoveImage(reinterpret_cast<uint64_t>(b.base()));
  // Four sites and a pause need five slots: refused with the count.
  EXPECT_FALSE(shipped::TrapsAddImage(base, c.size(), base + 0x1000, 0, 0,
                                      {base + 0x1001, base + 0x1002, base + 0x1003, base + 0x1004}, &error));
  EXPECT_EQ(error, "the image needs 5 hardware breakpoints (1 pause, 4 CPUID) but 2 of 4 are free: not run");
  // The refused image left its slots free: two fit.
  EXPECT_TRUE(shipped::TrapsAddImage(base, c.size(), base + 0x1000, 0, 0, {base + 0x100D}, &error)) << error;
}

// The scan finds every CPUID pair in the code sections and none in data.
TEST(TrapCpuidSites, ScanFindsEveryCpuidInCodeOnly) {
  std::vector<uint8_t> code = kQuery;
  code.insert(code.end(), {0x90, 0x0F, 0xA2, 0xC3});
  shipped_test::PeFile file = shipped_test::MakePe(code);
  file.bytes[shipped_test::PeFile::kDataRaw + 8] = 0x0F;
  file.bytes[shipped_test::PeFile::kDataRaw + 9] = 0xA2;
  shipped::PeImage image;
  ASSERT_TRUE(image.Load(file.bytes)) << image.error();
  EXPECT_EQ(shipped::FindCpuidSites(image), (std::vector<uint32_t>{0x100D, 0x1015}));
}

// A failed install gives the physical window back: the next install (here
// on the other path) finds it free.
TEST(TrapInstall, FaultingPathEitherWorksOrLeavesTheWindowFree) {
  std::string error;
  if (shipped::TrapsInstall(shipped::CpuidPath::Fault, &error)) {
    EXPECT_EQ(shipped::TrapsCpuidPath(), shipped::CpuidPath::Fault);
    return;
  }
  if (kSanitized) GTEST_SKIP() << "under the address sanitizer: " << error;
  EXPECT_EQ(error, "this processor cannot make CPUID fault (no cpuid_fault: ARCH_SET_CPUID refused)");
  void* want = reinterpret_cast<void*>(shipped::kPhysicalLow);
  void* got = mmap(want, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(got, want) << "the window is still reserved";
  if (got != MAP_FAILED) munmap(got, 0x1000);
  EXPECT_TRUE(shipped::TrapsInstall(shipped::CpuidPath::Breakpoint, &error)) << error;
}

}  // namespace
