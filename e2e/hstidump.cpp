// hstidump.efi: reads every HSTI table the firmware holds, the way an
// operating system would (Adapter Information Protocol handles, their
// supported types, GetInformation), prints each one decoded and in hex on
// the console, and checks it with the driver's own validity rule and
// against the table this platform must publish. Then it reports what the
// platform stand-in saw, signals ready-to-boot and reports the S3 save
// hand-over. Every check prints one line "CHECK <name> PASS|FAIL <detail>".
#include <stdarg.h>

#include "base/format.h"
#include "base/memory.h"
#include "base/services.h"
#include "e2e/standin.h"
#include "heap/heap.h"
#include "hsti/hsti.h"
#include "s3save/s3save.h"

namespace {

// The console output protocol, as far as this reader uses it.
struct SimpleTextOutput {
  void* Reset;
  EFI_STATUS(EFIAPI* OutputString)(SimpleTextOutput* This, const CHAR16* String);
};

// The table this platform publishes: 524 fixed bytes, six bytes each of
// required, implemented and verified features, 256 bytes of error string.
constexpr uint64_t kExpectedSize = 798;
constexpr uint32_t kFeatureBytes = 6;
constexpr const char kImplementationId[] = "QEL HSTI Implementation V2";
constexpr uint8_t kRequired[kFeatureBytes] = {0x01, 0x05, 0x07, 0x03, 0x05, 0x01};
constexpr uint8_t kImplemented[kFeatureBytes] = {0x00, 0x00, 0x00, 0x00, 0x05, 0x00};
constexpr uint8_t kVerified[kFeatureBytes] = {0x00, 0x00, 0x00, 0x00, 0x05, 0x00};
constexpr uint64_t kVerifiedOffset = 524 + 2 * kFeatureBytes;

SimpleTextOutput* gConOut;
unsigned gPassed;
unsigned gFailed;

// One formatted line (the formatter turns LF into CR LF), written out in
// 16-bit characters.
void Print(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const uint64_t length = FormatAscii(text, sizeof text, format, args);
  va_end(args);
  CHAR16 wide[sizeof text];
  for (uint64_t i = 0; i < length; i++) wide[i] = static_cast<uint8_t>(text[i]);
  wide[length] = 0;
  gConOut->OutputString(gConOut, wide);
}

void Check(const char* name, bool ok, const char* format = "", uint64_t a = 0, uint64_t b = 0) {
  char detail[160];
  FormatAsciiVariadic(detail, sizeof detail, format, a, b);
  Print("CHECK %a %a %a\n", name, ok ? "PASS" : "FAIL", detail);
  (ok ? gPassed : gFailed)++;
}

bool BytesEqual(const uint8_t* a, const uint8_t* b, uint64_t n) {
  for (uint64_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

// Hex lines "<label> <index> <offset>: xx xx ..." (hsti-decode reads the
// HEX lines back).
void PrintHex(const char* label, unsigned index, const uint8_t* bytes, uint64_t size) {
  for (uint64_t line = 0; line < size; line += 16) {
    char text[3 * 16 + 1];
    uint64_t used = 0;
    for (uint64_t i = line; i < size && i < line + 16; i++)
      used += FormatAsciiVariadic(text + used, sizeof text - used, " %02x", bytes[i]);
    text[used] = 0;
    Print("%a %u %04x:%a\n", label, index, static_cast<uint32_t>(line), text);
  }
}

// The implementation ID as 8-bit text (non-ASCII characters as '?').
void IdText(const uint8_t* table, char* out, uint64_t capacity) {
  uint64_t i = 0;
  for (; i + 1 < capacity && i < kHstiImplementationIdChars; i++) {
    const uint16_t c = static_cast<uint16_t>(table[8 + 2 * i] | table[9 + 2 * i] << 8);
    if (c == 0) break;
    out[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  out[i] = 0;
}

bool IsOurTable(const uint8_t* table, uint64_t size) {
  if (size < sizeof(ADAPTER_INFO_PLATFORM_SECURITY)) return false;
  const auto* h = reinterpret_cast<const ADAPTER_INFO_PLATFORM_SECURITY*>(table);
  if (h->Role != kHstiRolePlatformReference) return false;
  for (unsigned i = 0; i < sizeof kImplementationId; i++)
    if (h->ImplementationID[i] != static_cast<uint8_t>(kImplementationId[i])) return false;
  return true;
}

void PrintDecoded(unsigned index, const uint8_t* table, uint64_t size) {
  if (size < sizeof(ADAPTER_INFO_PLATFORM_SECURITY)) {
    Print("TABLE %u: %lu bytes, shorter than the fixed part\n", index, size);
    return;
  }
  const auto* h = reinterpret_cast<const ADAPTER_INFO_PLATFORM_SECURITY*>(table);
  char id[kHstiImplementationIdChars + 1];
  IdText(table, id, sizeof id);
  Print("TABLE %u: %lu bytes, version %u, role %u\n", index, size, h->Version, h->Role);
  Print("TABLE %u: implementation ID \"%a\"\n", index, id);
  const uint64_t n = h->SecurityFeaturesSize;
  Print("TABLE %u: %lu feature bytes\n", index, n);
  if ((size - 524) / 3 < n) return;
  for (uint64_t i = 0; i < n; i++)
    Print("TABLE %u: byte %lu required %02x implemented %02x verified %02x\n", index, i, table[524 + i],
          table[524 + n + i], table[524 + 2 * n + i]);
}

void BuildExpected(uint8_t* t) {
  MemZero(t, kExpectedSize);
  ADAPTER_INFO_PLATFORM_SECURITY h = {};
  h.Version = kHstiTableVersion;
  h.Role = kHstiRolePlatformReference;
  for (unsigned i = 0; i < sizeof kImplementationId; i++)
    h.ImplementationID[i] = static_cast<uint8_t>(kImplementationId[i]);
  h.SecurityFeaturesSize = kFeatureBytes;
  MemCopy(t, &h, sizeof h);
  MemCopy(t + 524, kRequired, kFeatureBytes);
  MemCopy(t + 524 + kFeatureBytes, kImplemented, kFeatureBytes);
  MemCopy(t + kVerifiedOffset, kVerified, kFeatureBytes);
}

// Every HSTI table on every Adapter Information handle, in handle order.
void ReadTables(EFI_BOOT_SERVICES* bs) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      bs->LocateHandleBuffer(ByProtocol, &kAdapterInformationProtocolGuid, nullptr, &count, &handles);
  if (EFI_ERROR(status)) count = 0;
  Print("Adapter Information handles: %lu\n", count);
  unsigned tables = 0;
  unsigned ours = 0;
  static uint8_t expected[kExpectedSize];
  BuildExpected(expected);
  for (UINTN i = 0; i < count; i++) {
    void* interface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &kAdapterInformationProtocolGuid, &interface))) continue;
    auto* aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(interface);
    EFI_GUID* types = nullptr;
    UINTN typeCount = 0;
    if (EFI_ERROR(aip->GetSupportedTypes(aip, &types, &typeCount))) continue;
    bool hsti = false;
    for (UINTN t = 0; t < typeCount; t++)
      hsti = hsti || GuidEqual(&types[t], &kAdapterInfoPlatformSecurityGuid);
    bs->FreePool(types);
    if (!hsti) continue;
    void* block = nullptr;
    UINTN size = 0;
    status = aip->GetInformation(aip, &kAdapterInfoPlatformSecurityGuid, &block, &size);
    if (EFI_ERROR(status)) {
      Print("handle %p: GetInformation %r\n", handles[i], status);
      continue;
    }
    const auto* table = static_cast<const uint8_t*>(block);
    const unsigned index = tables++;
    Print("TABLE %u: handle %lx interface %lx\n", index, reinterpret_cast<uintptr_t>(handles[i]),
          reinterpret_cast<uintptr_t>(interface));
    PrintDecoded(index, table, size);
    PrintHex("HEX", index, table, size);
    const bool valid = HstiCheckTable(table, size) != FALSE;
    Check("hsti.valid", valid, "table %u by the driver's rule", index);
    if (IsOurTable(table, size)) {
      ours++;
      Check("hsti.expected", size == kExpectedSize && BytesEqual(table, expected, kExpectedSize),
            "table %u, %lu bytes", index, size);
      Check("hsti.verified4", size > kVerifiedOffset + 4 && table[kVerifiedOffset + 4] == 0x05,
            "verified byte 4 = %02x", size > kVerifiedOffset + 4 ? table[kVerifiedOffset + 4] : 0);
    }
    bs->FreePool(block);
  }
  if (handles != nullptr) bs->FreePool(handles);
  Check("hsti.one-table", ours == 1, "%u tables with role 1 and our ID, %u HSTI tables", ours, tables);
}

void ReportHeapList(EFI_BOOT_SERVICES* bs) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &kHeapListProtocolGuid, nullptr, &count, &handles)))
    count = 0;
  if (handles != nullptr) bs->FreePool(handles);
  Check("heap.one-list", count == 1, "%lu heap list handles", count);
}

const StandinObservations* FindStandin(EFI_BOOT_SERVICES* bs) {
  void* interface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&kStandinObservationGuid, nullptr, &interface))) return nullptr;
  const auto* seen = static_cast<const StandinObservations*>(interface);
  return seen->Signature == kStandinSignature ? seen : nullptr;
}

void EFIAPI IgnoreSignal(EFI_EVENT, void*) {}

// Signals the ready-to-boot group as the boot manager would before it
// starts an operating system loader.
EFI_STATUS SignalReadyToBoot(EFI_BOOT_SERVICES* bs) {
  EFI_EVENT event = nullptr;
  EFI_STATUS status = bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr,
                                        &kEventReadyToBootGuid, &event);
  if (EFI_ERROR(status)) return status;
  status = bs->SignalEvent(event);
  bs->CloseEvent(event);
  return status;
}

void ReportS3(EFI_BOOT_SERVICES* bs) {
  const StandinObservations* seen = FindStandin(bs);
  Check("standin.present", seen != nullptr);
  if (seen == nullptr) return;
  Print("stand-in: Set64(296) %lu, Get64(296) %lu, record %lx, table %lx, comm buffer %lx\n",
        seen->Set64Count, seen->Get64Count, seen->RecordAddress, seen->TableAddress, seen->CommBuffer);
  Check("s3.one-record", seen->Set64Count == 1 && seen->RecordAddress != 0, "Set64(296) %lu, record %lx",
        seen->Set64Count, seen->RecordAddress);
  Check("s3.table-given", seen->TableAddress != 0, "table %lx", seen->TableAddress);
  if (seen->RecordAddress == 0) return;
  const auto* record = reinterpret_cast<const volatile QelS3LibPrivateData*>(seen->RecordAddress);
  Check("s3.table-in-record", reinterpret_cast<uintptr_t>(record->Table) == seen->TableAddress,
        "record Table %lx", reinterpret_cast<uintptr_t>(record->Table));
  Check("s3.open-before", record->TableClosed == 0, "TableClosed %u", record->TableClosed);

  const EFI_STATUS status = SignalReadyToBoot(bs);
  Print("ready-to-boot signalled: %r\n", status);
  Check("s3.communicate", seen->CommunicateCount == 1, "%lu calls", seen->CommunicateCount);
  Print("close message, %lu bytes:\n", seen->MessageSize);
  PrintHex("MSG", 0, seen->Message,
           seen->MessageSize < kStandinMessageCapacity ? seen->MessageSize : kStandinMessageCapacity);

  QelS3SaveCloseMessage m;
  MemCopy(&m, seen->Message, sizeof m);
  Check("s3.message-size", seen->MessageSize == sizeof m, "%lu bytes", seen->MessageSize);
  Check("s3.message-guid", GuidEqual(&m.Header.HeaderGuid, &kQelS3SaveSmmHandlerGuid) != FALSE, "%g",
        reinterpret_cast<uintptr_t>(&m.Header.HeaderGuid));
  Check("s3.message-length", m.Header.MessageLength == kQelS3SaveCloseDataLength, "%lu",
        m.Header.MessageLength);
  Check("s3.message-command", m.Command == kQelS3SaveCloseCommand && m.Reserved == 0,
        "command %u reserved %u", m.Command, m.Reserved);
  Check("s3.message-record", m.PrivateData == seen->RecordAddress, "%lx", m.PrivateData);
  Check("s3.close-mark", seen->CloseMarkSeen == 1 && seen->CloseMark == kQelS3SaveTableClosed, "%04x",
        seen->CloseMark);
  Check("s3.table-closed", record->TableClosed == 1, "TableClosed %u", record->TableClosed);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI HstiDumpMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mBootServices = SystemTable->BootServices;
  gConOut = static_cast<SimpleTextOutput*>(SystemTable->ConOut);
  if (gConOut == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* bs = mBootServices;
  Print("hstidump: begin\n");
  ReadTables(bs);
  ReportHeapList(bs);
  ReportS3(bs);
  Print("hstidump: end, %u passed, %u failed\n", gPassed, gFailed);
  (void)ImageHandle;
  return gFailed == 0 ? EFI_SUCCESS : EFI_ABORTED;
}
