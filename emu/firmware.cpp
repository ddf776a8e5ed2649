// Emulated firmware: the system and service tables, the aborting stand-ins for
// unprovided members, the firmware's lifecycle, configuration table and HOB list.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "emu/firmware_impl.h"
#include "emu/standard_layout.h"

namespace emu {

using detail::Die;
using detail::SameGuid;
using detail::Unprovided;
using Impl = Firmware::Impl;

namespace {

// Set by the constructor and cleared by the destructor together with gImpl, so at most one
// Firmware is current at a time.
Firmware* gCurrent = nullptr;
Impl* gImpl = nullptr;  // gCurrent's state, for the services

constexpr uint64_t kSystemTableSignature = 0x5453595320494249ULL;      // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42ULL;     // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"
// The major version sits in the upper half and the minor in the lower: 2 and 70 give 0x00020046,
// UEFI 2.7.
constexpr uint32_t kUefiRevision = (2u << 16) | 70u;

// Image handles carry this private protocol so that they exist in the
// handle database without looking like anything a driver searches for.
constexpr EFI_GUID kEmuImageGuid = {
    0x3C1F5E0A, 0x7B2D, 0x4E61, {0x9A, 0x44, 0x1D, 0x0B, 0x6E, 0x52, 0xC3, 0x8F}};

// --- Members nobody should call -------------------------------------------------

const char* const kUnprovidedServices[] = {
    "AllocatePages",
    "FreePages",
    "GetMemoryMap",
    "SetTimer",
    "WaitForEvent",
    "CheckEvent",
    "LocateHandle",
    "LocateDevicePath",
    "InstallConfigurationTable",
    "LoadImage",
    "StartImage",
    "Exit",
    "UnloadImage",
    "ExitBootServices",
    "GetNextMonotonicCount",
    "Stall",
    "SetWatchdogTimer",
    "ConnectController",
    "DisconnectController",
    "OpenProtocol",
    "CloseProtocol",
    "OpenProtocolInformation",
    "ProtocolsPerHandle",
    "CalculateCrc32",
    "CopyMem",
    "SetMem",
    "Reserved boot service slot",
    "PCD SetSku",
    "PCD Get8",
    "PCD Get16",
    "PCD Get32",
    "PCD GetPtr",
    "PCD GetBool",
    "PCD GetSize",
    "PCD Get8Ex",
    "PCD Get16Ex",
    "PCD Get32Ex",
    "PCD Get64Ex",
    "PCD GetPtrEx",
    "PCD GetBoolEx",
    "PCD GetSizeEx",
    "PCD Set8",
    "PCD Set16",
    "PCD Set32",
    "PCD SetPtr",
    "PCD SetBool",
    "PCD Set8Ex",
    "PCD Set16Ex",
    "PCD Set32Ex",
    "PCD Set64Ex",
    "PCD SetPtrEx",
    "PCD SetBoolEx",
    "PCD CallbackOnSet",
    "PCD CancelCallback",
    "PCD GetNextToken",
    "PCD GetNextTokenSpace",
};
// Sets how many stubs are instantiated, so a name added to the list gets its stub without further
// changes.
constexpr size_t kUnprovidedCount = sizeof(kUnprovidedServices) / sizeof(kUnprovidedServices[0]);

// One function per name, because a stub receives nothing that tells which member was called. N
// supplies the name, and since the stub never returns, the caller's arguments and expected result
// do not matter.
template <size_t N>
void EFIAPI UnprovidedStub() {
  std::fprintf(stderr, "emulated firmware: %s was called but is not provided\n", kUnprovidedServices[N]);
  std::fflush(stderr);
  std::abort();
}

// Entry i is the stub for name i. Unprovided relies on this shared order when it looks up a name.
template <size_t... N>
constexpr auto MakeUnprovidedTable(std::index_sequence<N...>) {
  return std::array<void (*)(), sizeof...(N)>{reinterpret_cast<void (*)()>(&UnprovidedStub<N>)...};
}
}  // namespace

void detail::Die(const char* what) {
  std::fprintf(stderr, "emulated firmware: %s\n", what);
  // Flushed by hand because abort need not flush open streams.
  std::fflush(stderr);
  std::abort();
}

// The services are plain function pointers with no object argument, so they reach their state
// through here. A call before construction or after destruction ends the process.
Impl& detail::Fw() {
  if (gImpl == nullptr) Die("a boot service was called with no current firmware");
  return *gImpl;
}

// The aborting stand-in for the member called `name`.
void* detail::Unprovided(const char* name) {
  // Built on the first call and then reused; the stubs do not depend on any Firmware object.
  static const auto table = MakeUnprovidedTable(std::make_index_sequence<kUnprovidedCount>{});
  for (size_t i = 0; i < kUnprovidedCount; i++)
    if (std::strcmp(kUnprovidedServices[i], name) == 0) return reinterpret_cast<void*>(table[i]);
  // A name missing from the list stops the process while the tables are being filled, not later
  // when the member is called. A new unprovided member therefore needs its name in
  // kUnprovidedServices too.
  Die("no stand-in for an unprovided member");
}

namespace {

// Members set by the three detail functions work; the rest get stubs instead of null, so an
// unexpected call names the member rather than jumping to address 0.
void FillBootServices(EFI_BOOT_SERVICES& bs) {
  bs.Hdr.Signature = kBootServicesSignature;
  bs.Hdr.Revision = kUefiRevision;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  detail::FillPoolServices(bs);
  detail::FillHandleServices(bs);
  detail::FillEventServices(bs);
  // The members below are not provided: a call aborts with the member's name.
  bs.AllocatePages = Unprovided("AllocatePages");
  bs.FreePages = Unprovided("FreePages");
  bs.GetMemoryMap = Unprovided("GetMemoryMap");
  bs.SetTimer = Unprovided("SetTimer");
  bs.WaitForEvent = Unprovided("WaitForEvent");
  bs.CheckEvent = Unprovided("CheckEvent");
  bs.Reserved = Unprovided("Reserved boot service slot");
  bs.LocateHandle = Unprovided("LocateHandle");
  bs.LocateDevicePath = Unprovided("LocateDevicePath");
  bs.InstallConfigurationTable = Unprovided("InstallConfigurationTable");
  bs.LoadImage = Unprovided("LoadImage");
  bs.StartImage = Unprovided("StartImage");
  bs.Exit = Unprovided("Exit");
  bs.UnloadImage = Unprovided("UnloadImage");
  bs.ExitBootServices = Unprovided("ExitBootServices");
  bs.GetNextMonotonicCount = Unprovided("GetNextMonotonicCount");
  bs.Stall = Unprovided("Stall");
  bs.SetWatchdogTimer = Unprovided("SetWatchdogTimer");
  bs.ConnectController = Unprovided("ConnectController");
  bs.DisconnectController = Unprovided("DisconnectController");
  bs.OpenProtocol = Unprovided("OpenProtocol");
  bs.CloseProtocol = Unprovided("CloseProtocol");
  bs.OpenProtocolInformation = Unprovided("OpenProtocolInformation");
  bs.ProtocolsPerHandle = Unprovided("ProtocolsPerHandle");
  bs.CalculateCrc32 = Unprovided("CalculateCrc32");
  bs.CopyMem = Unprovided("CopyMem");
  bs.SetMem = Unprovided("SetMem");
}

}  // namespace

// --- Firmware -----------------------------------------------------------------------

Firmware::Firmware() : impl_(std::make_unique<Impl>()) {
  if (gCurrent != nullptr) Die("a second Firmware was created while another is current");
  gCurrent = this;
  // Set before the tables are filled and the PCD protocol is installed, so that detail::Fw()
  // already finds this state if any of those steps needs it.
  gImpl = impl_.get();
  Impl& f = *impl_;
  FillBootServices(f.bs);
  f.rt.Hdr.Signature = kRuntimeServicesSignature;
  f.rt.Hdr.Revision = kUefiRevision;
  f.rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  f.st.Hdr.Signature = kSystemTableSignature;
  f.st.Hdr.Revision = kUefiRevision;
  f.st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // These pointers lead into the heap-allocated Impl, so the tables handed out are valid only as
  // long as this Firmware lives.
  f.st.FirmwareVendor = f.vendor;
  f.st.FirmwareRevision = 0x10000;
  f.st.RuntimeServices = &f.rt;
  f.st.BootServices = &f.bs;
  f.st.NumberOfTableEntries = 0;
  f.st.ConfigurationTable = nullptr;
  detail::InstallPcdProtocol(*this);
}

Firmware::~Firmware() {
  // Runs while this object is still current; the globals are cleared only afterwards.
  impl_->FreeAll();
  if (gCurrent == this) {
    gCurrent = nullptr;
    gImpl = nullptr;
  }
}

Firmware* Firmware::Current() { return gCurrent; }
EFI_SYSTEM_TABLE* Firmware::SystemTable() { return &impl_->st; }
EFI_BOOT_SERVICES* Firmware::BootServices() { return &impl_->bs; }

EFI_HANDLE Firmware::NewImageHandle() {
  // Starts out null, so the handle returned is the one Install stores here. All image handles
  // share the same imageTag as their interface.
  EFI_HANDLE h = nullptr;
  Install(&h, kEmuImageGuid, &impl_->imageTag);
  return h;
}

// --- Configuration table and HOBs ---

void Firmware::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  Impl& f = *impl_;
  bool replaced = false;
  for (size_t i = 0; i < f.config.size(); i++) {
    if (!SameGuid(f.config[i].VendorGuid, guid)) continue;
    if (table == nullptr) {
      f.config.erase(f.config.begin() + static_cast<long>(i));
    } else {
      f.config[i].VendorTable = table;
    }
    replaced = true;
    // Stopping here is enough because GUIDs are unique, and after an erase the index would already
    // refer to the next entry.
    break;
  }
  if (!replaced && table != nullptr) f.config.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  // Published again after each change: push_back may move the array, which would leave the system
  // table with a stale pointer, and the count may differ.
  f.st.NumberOfTableEntries = f.config.size();
  f.st.ConfigurationTable = f.config.empty() ? nullptr : f.config.data();
}

void* Firmware::InstallHobList(const std::vector<uint8_t>& bytes) {
  // Firmware memory, 8-byte aligned, outside the pool accounting.
  const size_t words = (bytes.size() + 7) / 8;
  // Sizes round up to whole words, so 13 bytes take (13 + 7) / 8 = 2. An empty list still gets one
  // word. Earlier lists stay in hobLists, so pointers returned before are not invalidated by a new
  // install.
  impl_->hobLists.push_back(std::make_unique<uint64_t[]>(words == 0 ? 1 : words));
  uint8_t* list = reinterpret_cast<uint8_t*>(impl_->hobLists.back().get());
  if (!bytes.empty()) std::memcpy(list, bytes.data(), bytes.size());
  // The handoff HOB's EfiEndOfHobList points at the end HOB, or past the last
  // byte when there is none. The walk stops at a malformed length.
  uint64_t end = reinterpret_cast<uint64_t>(list) + bytes.size();
  size_t offset = 0;
  // Goes on only while a whole header fits, so a truncated tail or a length reaching past the data
  // ends the walk with `end` still past the last byte.
  while (offset + sizeof(EFI_HOB_GENERIC_HEADER) <= bytes.size()) {
    EFI_HOB_GENERIC_HEADER h;
    // Copied out because a preceding HOB's length may leave this header misaligned.
    std::memcpy(&h, list + offset, sizeof(h));
    if (h.HobType == standard::kHobTypeEndOfHobList) {
      end = reinterpret_cast<uint64_t>(list + offset);
      break;
    }
    // A length shorter than the header is malformed, and 0 would keep the walk at the same offset
    // forever.
    if (h.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    offset += h.HobLength;
  }
  EFI_HOB_GENERIC_HEADER first;
  // The end address is patched only if the first HOB is a handoff HOB and both the data and its
  // own length cover the field. The change goes into the copy, not the caller's bytes.
  if (bytes.size() >= kHandoffHobLength) {
    std::memcpy(&first, list, sizeof(first));
    if (first.HobType == EFI_HOB_TYPE_HANDOFF && first.HobLength >= kHandoffHobLength)
      std::memcpy(list + kHandoffEndOfHobListOffset, &end, sizeof(end));
  }
  // Registering under the same GUID makes a later list take the place of the earlier one in the
  // configuration table.
  AddConfigurationTable(standard::kHobListGuid<EFI_GUID>, list);
  return list;
}

}  // namespace emu
