// hsti-run: starts the driver on the emulated platform as the dispatcher
// would, then prints every published HSTI table (decoded and in hex), the
// debug text the driver sent, and the pool it left allocated. Exits 1 when
// the entry point returns an error, 2 on a bad command line, 3 when the
// driver never returned.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emu/debug_text.h"
#include "emu/devices/coproc.h"
#include "emu/platform.h"
#include "entry/entry.h"
#include "hsti/hsti.h"

namespace {

// What the run looks like. Scenario controls of the emulated platform (the
// co-processor's answer, recovery mode, fabric topology, ...) belong here,
// each with its flag in kFlags and its effect in ApplyScenario.
struct Options {
  bool help = false;
  bool decoded = true;
  bool hex = true;
  uint64_t budget = 50000000;
  // The co-processor's answer to the HSTI state query (command 0x14).
  uint64_t coprocStatus = 0;
  uint64_t coprocState = 0;
};

struct Flag {
  const char* name;
  const char* argument;  // null for a switch
  const char* help;
  bool (*apply)(Options& options, const char* value);
};

bool ParseU64(const char* text, uint64_t* value) {
  char* end = nullptr;
  *value = std::strtoull(text, &end, 0);
  return end != text && *end == '\0';
}

const Flag kFlags[] = {
    {"--help", nullptr, "show this text",
     [](Options& o, const char*) {
       o.help = true;
       return true;
     }},
    {"--no-hex", nullptr, "leave out the hex dump of each table",
     [](Options& o, const char*) {
       o.hex = false;
       return true;
     }},
    {"--hex-only", nullptr, "print each table in hex only",
     [](Options& o, const char*) {
       o.decoded = false;
       return true;
     }},
    {"--budget", "N", "end the run after N machine accesses (default 50000000)",
     [](Options& o, const char* v) { return ParseU64(v, &o.budget) && o.budget != 0; }},
    {"--state", "WORD", "the co-processor's HSTI state word (default 0)",
     [](Options& o, const char* v) { return ParseU64(v, &o.coprocState) && o.coprocState <= 0xFFFFFFFF; }},
    {"--status", "STS", "the co-processor's status for the state query (default 0)",
     [](Options& o, const char* v) { return ParseU64(v, &o.coprocStatus) && o.coprocStatus <= 0xFFFFFFFF; }},
};

void Usage(FILE* out, const char* program) {
  std::fprintf(out, "usage: %s [options]\n", program);
  std::fprintf(out, "Runs DriverEntryPoint on the emulated platform and prints the published HSTI tables.\n");
  for (const Flag& f : kFlags) {
    std::string name = f.name;
    if (f.argument != nullptr) name += std::string(" ") + f.argument;
    std::fprintf(out, "  %-16s %s\n", name.c_str(), f.help);
  }
}

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; i++) {
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags) {
      if (std::strcmp(argv[i], f.name) == 0) flag = &f;
    }
    if (flag == nullptr) {
      std::fprintf(stderr, "unknown option: %s\n", argv[i]);
      return false;
    }
    const char* value = nullptr;
    if (flag->argument != nullptr) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs %s\n", flag->name, flag->argument);
        return false;
      }
      value = argv[++i];
    }
    if (!flag->apply(options, value)) {
      std::fprintf(stderr, "bad value for %s: %s\n", flag->name, value ? value : "");
      return false;
    }
  }
  return true;
}

// Sets the emulated platform up for the chosen scenario before the entry.
void ApplyScenario(const Options& options, emu::Platform& platform) {
  (void)platform;
  EmuCoprocSetAnswer(static_cast<uint32_t>(options.coprocStatus), static_cast<uint32_t>(options.coprocState));
}

const char* StatusName(EFI_STATUS s) {
  switch (s) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER:
      return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED:
      return "EFI_UNSUPPORTED";
    case EFI_DEVICE_ERROR:
      return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES:
      return "EFI_OUT_OF_RESOURCES";
    case EFI_VOLUME_CORRUPTED:
      return "EFI_VOLUME_CORRUPTED";
    case EFI_NOT_FOUND:
      return "EFI_NOT_FOUND";
    case EFI_NOT_STARTED:
      return "EFI_NOT_STARTED";
    case EFI_ALREADY_STARTED:
      return "EFI_ALREADY_STARTED";
    case EFI_ABORTED:
      return "EFI_ABORTED";
    default:
      return EFI_ERROR(s) ? "error" : "warning";
  }
}

const char* RoleName(uint32_t role) {
  switch (role) {
    case 1:
      return "platform reference";
    case 2:
      return "platform IBV";
    case 3:
      return "implementor OEM";
    case 4:
      return "implementor ODM";
    default:
      return "unknown";
  }
}

uint16_t Char16At(const std::vector<uint8_t>& t, size_t offset) {
  return static_cast<uint16_t>(t[offset] | (t[offset + 1] << 8));
}

// 16-bit text up to its zero character or `chars` characters, whichever
// comes first; characters outside printable ASCII as \uXXXX.
std::string Text16(const std::vector<uint8_t>& t, size_t offset, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars && offset + 2 * i + 1 < t.size(); i++) {
    const uint16_t c = Char16At(t, offset + 2 * i);
    if (c == 0) return out;
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    }
  }
  return out + " (no zero character)";
}

std::string Bits(uint8_t v) {
  std::string s;
  for (int b = 7; b >= 0; b--) s += (v >> b) & 1 ? '1' : '0';
  return s;
}

void PrintDecoded(const std::vector<uint8_t>& t) {
  if (t.size() < sizeof(ADAPTER_INFO_PLATFORM_SECURITY)) {
    std::printf("  (%zu bytes: shorter than the 524-byte fixed part)\n", t.size());
    return;
  }
  ADAPTER_INFO_PLATFORM_SECURITY h;
  std::memcpy(&h, t.data(), sizeof h);
  std::printf("  valid:             %s\n", HstiCheckTable(t.data(), t.size()) ? "yes" : "NO");
  std::printf("  version:           %" PRIu32 "\n", h.Version);
  std::printf("  role:              %" PRIu32 " (%s)\n", h.Role, RoleName(h.Role));
  std::printf("  implementation ID: \"%s\"\n", Text16(t, 8, 256).c_str());
  const uint64_t n = h.SecurityFeaturesSize;
  std::printf("  feature bytes:     %" PRIu64 "\n", n);
  if ((t.size() - 524) / 3 < n) {
    std::printf("  (the feature arrays do not fit in %zu bytes)\n", t.size());
    return;
  }
  const uint8_t* required = t.data() + 524;
  const uint8_t* implemented = required + n;
  const uint8_t* verified = implemented + n;
  std::printf("  byte  required  implemented  verified\n");
  for (uint64_t i = 0; i < n; i++) {
    std::printf("  %4" PRIu64 "  %s  %s     %s\n", i, Bits(required[i]).c_str(), Bits(implemented[i]).c_str(),
                Bits(verified[i]).c_str());
  }
  for (uint64_t i = 0; i < n; i++) {
    for (int b = 0; b < 8; b++) {
      const uint8_t m = static_cast<uint8_t>(1u << b);
      if (((required[i] | implemented[i] | verified[i]) & m) == 0) continue;
      std::printf("  byte %" PRIu64 " bit %d: required %-3s implemented %-3s verified %s\n", i, b,
                  required[i] & m ? "yes" : "no", implemented[i] & m ? "yes" : "no",
                  verified[i] & m ? "yes" : "no");
    }
  }
  const size_t errorOffset = 524 + 3 * n;
  std::printf("  error string:      \"%s\" (area of %zu bytes at offset %zu)\n",
              Text16(t, errorOffset, (t.size() - errorOffset) / 2).c_str(), t.size() - errorOffset,
              errorOffset);
}

void PrintHex(const std::vector<uint8_t>& t) {
  for (size_t row = 0; row < t.size(); row += 16) {
    std::printf("  %04zx:", row);
    for (size_t i = row; i < row + 16 && i < t.size(); i++) std::printf(" %02x", t[i]);
    std::printf("\n");
  }
}

// Every Adapter Information instance that reports the HSTI type, in handle
// order, read through its own GetSupportedTypes and GetInformation.
int PrintTables(const Options& options, emu::Firmware& fw) {
  EFI_BOOT_SERVICES* bs = fw.BootServices();
  int found = 0;
  for (EFI_HANDLE handle : fw.HandlesWith(kAdapterInformationProtocolGuid)) {
    auto* aip =
        static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(fw.Interface(handle, kAdapterInformationProtocolGuid));
    EFI_GUID* types = nullptr;
    UINTN count = 0;
    if (EFI_ERROR(aip->GetSupportedTypes(aip, &types, &count))) continue;
    bool hsti = false;
    for (UINTN i = 0; i < count; i++) hsti |= GuidEqual(&types[i], &kAdapterInfoPlatformSecurityGuid) != 0;
    bs->FreePool(types);
    if (!hsti) continue;
    void* block = nullptr;
    UINTN size = 0;
    const EFI_STATUS status = aip->GetInformation(aip, &kAdapterInfoPlatformSecurityGuid, &block, &size);
    std::printf("HSTI table on handle %p (%" PRIu64 " bytes)\n", handle, static_cast<uint64_t>(size));
    if (EFI_ERROR(status)) {
      std::printf("  GetInformation: %s (0x%" PRIx64 ")\n", StatusName(status), status);
      continue;
    }
    found++;
    std::vector<uint8_t> table(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    bs->FreePool(block);
    if (options.decoded) PrintDecoded(table);
    if (options.hex) PrintHex(table);
  }
  if (found == 0) std::printf("no HSTI table published\n");
  return found;
}

void PrintPool(emu::Firmware& fw, uint64_t mark) {
  const std::vector<emu::PoolBlock> left = fw.LivePoolSince(mark);
  uint64_t bytes = 0;
  for (const emu::PoolBlock& b : left) bytes += b.size;
  std::printf("pool left allocated by the entry: %zu blocks, %" PRIu64 " bytes\n", left.size(), bytes);
  for (const emu::PoolBlock& b : left) {
    std::printf("  #%" PRIu64 " %p %" PRIu64 " bytes, memory type %u\n", b.serial, b.address, b.size,
                static_cast<unsigned>(b.type));
  }
  if (fw.BadFreeCount() != 0) std::printf("FreePool of unknown buffers: %" PRIu64 "\n", fw.BadFreeCount());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    Usage(stderr, argv[0]);
    return 2;
  }
  if (options.help) {
    Usage(stdout, argv[0]);
    return 0;
  }

  emu::Platform platform;
  emu::Firmware& fw = platform.firmware();
  ApplyScenario(options, platform);

  const uint64_t mark = fw.AllocationCount();
  EFI_STATUS status = EFI_SUCCESS;
  const bool returned = platform.RunBudgeted(
      options.budget, [&] { status = fw.StartImage(DriverEntryPoint, platform.imageHandle()); });
  const std::string debug = emu::DebugText();
  if (!debug.empty()) std::printf("debug text:\n%s\n", debug.c_str());
  if (!returned) {
    std::printf("DriverEntryPoint did not return within %" PRIu64 " machine accesses\n", options.budget);
    return 3;
  }
  std::printf("DriverEntryPoint returned %s (0x%" PRIx64 ")\n", StatusName(status), status);
  PrintTables(options, fw);
  PrintPool(fw, mark);
  return EFI_ERROR(status) ? 1 : 0;
}
