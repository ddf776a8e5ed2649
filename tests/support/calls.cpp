#include "tests/support/calls.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "emu/machine.h"
#include "emu/platform.h"
#include "emu/standard.h"

namespace support {

namespace {

std::string GuidName(const EFI_GUID& g) {
  static const struct {
    const EFI_GUID* guid;
    const char* name;
  } kNames[] = {
      {&standard::kHobListGuid<EFI_GUID>, "HobList"},
      {&standard::kAdapterInformationProtocolGuid<EFI_GUID>, "AdapterInformation"},
      {&standard::kHstiInformationTypeGuid<EFI_GUID>, "HstiType"},
      {&standard::kPcdProtocolGuid<EFI_GUID>, "Pcd"},
      {&standard::kSmmCommunicationProtocolGuid<EFI_GUID>, "SmmCommunication"},
      {&standard::kDxeSmmReadyToLockProtocolGuid<EFI_GUID>, "ReadyToLock"},
      {&standard::kReadyToBootEventGroupGuid<EFI_GUID>, "ReadyToBoot"},
      {&standard::kHeapListProtocolGuid<EFI_GUID>, "HeapList"},
      {&standard::kHeapHobGuid<EFI_GUID>, "HeapHob"},
  };
  for (const auto& n : kNames)
    if (std::memcmp(n.guid, &g, sizeof(EFI_GUID)) == 0) return n.name;
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

bool IsMsr(AccessKind kind) { return kind == AccessKind::MsrRead || kind == AccessKind::MsrWrite; }

}  // namespace

CallTexts::CallTexts(emu::Firmware& fw) : fw_(fw), callAt_(fw.Calls().size()), accessAt_(MachineLogCount()) {
  fw_.OnCall([this](const emu::ServiceCall& call) {
    if (before) before(Text(call, false));
  });
}

CallTexts::~CallTexts() { fw_.OnCall(nullptr); }

void CallTexts::Name(const void* value, const std::string& name) {
  names_[reinterpret_cast<uintptr_t>(value)] = name;
}

void CallTexts::Name(uint64_t value, const std::string& name) { names_[value] = name; }

std::string CallTexts::Value(uint64_t v) const {
  auto it = names_.find(v);
  if (it != names_.end()) return it->second;
  if (v < 0x100000) return std::to_string(v);
  return "?";
}

std::string CallTexts::Text(const emu::ServiceCall& call, bool withOutcome) const {
  std::string out = emu::ServiceName(call.service);
  const char* separator = "(";
  for (const EFI_GUID& g : call.guids) {
    out += separator + GuidName(g);
    separator = ", ";
  }
  for (uint64_t a : call.args) {
    out += separator + Value(a);
    separator = ", ";
  }
  out += *separator == '(' ? "()" : ")";
  if (!withOutcome) return out;
  if (call.status != standard::kSuccess) {
    char text[24];
    std::snprintf(text, sizeof text, " = 0x%" PRIX64, static_cast<uint64_t>(call.status));
    out += text;
  }
  if (call.result != 0) out += " -> " + Value(call.result);
  if (call.buffer != 0) out += " buffer " + Value(call.buffer);
  return out;
}

void CallTexts::NameResults(const emu::ServiceCall& call) {
  auto name = [&](uint64_t v, const char* stem, int& count) {
    if (v != 0 && names_.find(v) == names_.end()) names_[v] = stem + std::to_string(++count);
  };
  if (call.service == emu::Service::AllocatePool) name(call.result, "pool", pools_);
  if (call.service == emu::Service::CreateEvent || call.service == emu::Service::CreateEventEx)
    name(call.result, "event", events_);
  if (call.service == emu::Service::LocateHandleBuffer) name(call.buffer, "handles", handleArrays_);
}

std::vector<std::string> CallTexts::Take() {
  const std::vector<emu::ServiceCall>& calls = fw_.Calls();
  std::vector<std::string> out;
  if (callAt_ > calls.size()) callAt_ = 0;  // the record was cleared meanwhile
  const size_t accessEnd = MachineLogCount();
  if (accessAt_ > accessEnd) accessAt_ = 0;  // so was the machine's
  auto accessesBefore = [&](size_t end) {
    for (; accessAt_ < end && accessAt_ < accessEnd; accessAt_++) {
      const Access* a = MachineLogAt(accessAt_);
      if (a != nullptr && msrs && IsMsr(a->kind)) out.push_back(emu::DescribeAccess(*a));
    }
  };
  for (; callAt_ < calls.size(); callAt_++) {
    const emu::ServiceCall& call = calls[callAt_];
    accessesBefore(call.accessIndex);
    NameResults(call);
    out.push_back(Text(call, true));
  }
  accessesBefore(accessEnd);
  return out;
}

}  // namespace support
