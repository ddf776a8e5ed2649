// hstidump.efi: reads every HSTI table the firmware holds, the way an
// operating system would (Adapter Information Protocol handles, their
// supported types, GetInformation), prints each one decoded and in hex on
// the console, and checks it by the host side's reading of the table's
// validity rule (text/hsti_text.h, never the driver's) and against the table
// this platform must publish (emu/standard.h). Then it reports what the
// platform stand-in saw, signals ready-to-boot, reports the S3 save
// hand-over (closed by that signal, or already before the reader ran when the
// driver was loaded ahead of the boot manager) and reads tokens 296 and 297
// through the PCD protocol. Every check prints one line "CHECK <name> PASS|FAIL <detail>".
#include "base/memory.h"
#include "base/services.h"
#include "e2e/console.h"
#include "e2e/standin.h"
#include "emu/standard.h"
#include "emu/standard_layout.h"
#include "format/format.h"
#include "text/hsti_text.h"

namespace {

using standard::kHstiFeaturesOffset;          // 524
using standard::kHstiImplementationIdChars;   // 256
using standard::kHstiImplementationIdOffset;  // 8

// Little-endian fields at any offset (the table is byte-packed).
uint16_t U16At(const volatile uint8_t* p, uint64_t offset) {
  return static_cast<uint16_t>(p[offset] | p[offset + 1] << 8);
}
uint32_t U32At(const volatile uint8_t* p, uint64_t offset) {
  return static_cast<uint32_t>(U16At(p, offset) | static_cast<uint32_t>(U16At(p, offset + 2)) << 16);
}
uint64_t U64At(const volatile uint8_t* p, uint64_t offset) {
  return U32At(p, offset) | static_cast<uint64_t>(U32At(p, offset + 4)) << 32;
}

// The S3 save record and close message as the S3 save handler reads them.
constexpr uint64_t kRecordBootScriptLocked = 0;  // u8
constexpr uint64_t kRecordTableClosed = 1;       // u8
constexpr uint64_t kRecordTable = 8;             // the table's address
constexpr uint64_t kCloseMessageSize = 40;
constexpr uint64_t kCloseDataLength = 16;
constexpr uint32_t kCloseCommand = 1;
constexpr uint16_t kTableClosedMark = 0xFFFF;

// The platform's table as the OVMF runs' co-processor leaves it: state word
// 5, so verified byte 4 reads 05.
constexpr uint8_t kVerified4 = 0x05;
constexpr uint64_t kVerified4Offset = standard::kPlatformVerifiedOffset + standard::kPlatformVerifiedByte;

// The dynamic tokens of the S3 save record and the communication buffer.
constexpr UINTN kTokenRecord = 296;
constexpr UINTN kTokenCommBuffer = 297;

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
    const uint16_t c = U16At(table, kHstiImplementationIdOffset + 2 * i);
    if (c == 0) break;
    out[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  out[i] = 0;
}

bool IsOurTable(const uint8_t* table, uint64_t size) {
  if (size < kHstiFeaturesOffset) return false;
  if (U32At(table, standard::kHstiRoleOffset) != standard::kHstiRolePlatformReference) return false;
  for (unsigned i = 0; i < sizeof standard::kPlatformImplementationId; i++)
    if (U16At(table, kHstiImplementationIdOffset + 2 * i) !=
        static_cast<uint8_t>(standard::kPlatformImplementationId[i]))
      return false;
  return true;
}

void PrintDecoded(unsigned index, const uint8_t* table, uint64_t size) {
  if (size < kHstiFeaturesOffset) {
    Print("TABLE %u: %lu bytes, shorter than the fixed part\n", index, size);
    return;
  }
  char id[kHstiImplementationIdChars + 1];
  IdText(table, id, sizeof id);
  Print("TABLE %u: %lu bytes, version %u, role %u\n", index, size, U32At(table, standard::kHstiVersionOffset),
        U32At(table, standard::kHstiRoleOffset));
  Print("TABLE %u: implementation ID \"%a\"\n", index, id);
  const uint64_t n = U32At(table, standard::kHstiFeaturesSizeOffset);
  Print("TABLE %u: %lu feature bytes\n", index, n);
  if ((size - 524) / 3 < n) return;
  for (uint64_t i = 0; i < n; i++)
    Print("TABLE %u: byte %lu required %02x implemented %02x verified %02x\n", index, i, table[524 + i],
          table[524 + n + i], table[524 + 2 * n + i]);
}

// Every HSTI table on every Adapter Information handle, in handle order.
void ReadTables(EFI_BOOT_SERVICES* bs) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      bs->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(standard::kByProtocol),
                             &standard::kAdapterInformationProtocolGuid<EFI_GUID>, nullptr, &count, &handles);
  if (standard::IsError(status)) count = 0;
  Print("Adapter Information handles: %lu\n", count);
  unsigned tables = 0;
  unsigned ours = 0;
  static uint8_t expected[standard::kPlatformTableSize];
  standard::WritePlatformTable(expected, kVerified4);
  for (UINTN i = 0; i < count; i++) {
    void* interface = nullptr;
    if (standard::IsError(
            bs->HandleProtocol(handles[i], &standard::kAdapterInformationProtocolGuid<EFI_GUID>, &interface)))
      continue;
    auto* aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL*>(interface);
    EFI_GUID* types = nullptr;
    UINTN typeCount = 0;
    if (standard::IsError(aip->GetSupportedTypes(aip, &types, &typeCount))) continue;
    bool hsti = false;
    for (UINTN t = 0; t < typeCount; t++)
      hsti = hsti || StandinSameGuid(types[t], standard::kHstiInformationTypeGuid<EFI_GUID>);
    bs->FreePool(types);
    if (!hsti) continue;
    void* block = nullptr;
    UINTN size = 0;
    status = aip->GetInformation(aip, &standard::kHstiInformationTypeGuid<EFI_GUID>, &block, &size);
    if (standard::IsError(status)) {
      Print("handle %p: GetInformation %r\n", handles[i], status);
      continue;
    }
    const auto* table = static_cast<const uint8_t*>(block);
    const unsigned index = tables++;
    Print("TABLE %u: handle %lx interface %lx\n", index, reinterpret_cast<uintptr_t>(handles[i]),
          reinterpret_cast<uintptr_t>(interface));
    PrintDecoded(index, table, size);
    PrintHex("HEX", index, table, size);
    Check("hsti.valid", hsti_text::BrokenRule({table, size}) == hsti_text::Rule::Holds,
          "table %u by the table's rule", index);
    if (IsOurTable(table, size)) {
      ours++;
      Check("hsti.expected",
            size == standard::kPlatformTableSize && BytesEqual(table, expected, standard::kPlatformTableSize),
            "table %u, %lu bytes", index, size);
      Check("hsti.verified4", size > kVerified4Offset && table[kVerified4Offset] == kVerified4,
            "verified byte 4 = %02x", size > kVerified4Offset ? table[kVerified4Offset] : 0);
    }
    bs->FreePool(block);
  }
  if (handles != nullptr) bs->FreePool(handles);
  Check("hsti.one-table", ours == 1, "%u tables with role 1 and our ID, %u HSTI tables", ours, tables);
}

void ReportHeapList(EFI_BOOT_SERVICES* bs) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (standard::IsError(bs->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(standard::kByProtocol),
                                               &standard::kHeapListProtocolGuid<EFI_GUID>, nullptr, &count,
                                               &handles)))
    count = 0;
  if (handles != nullptr) bs->FreePool(handles);
  Check("heap.one-list", count == 1, "%lu heap list handles", count);
}

// The fabric MMIO table (heap buffer 0xA03D, 524 bytes) as another driver
// finds it: through the heap list protocol's list (head at 8; a node's
// handle at 20, its data at 32). Prints how many bytes its 16 regions have
// handed out (UsedTop at 16 and UsedBottom at 24 of each 32-byte region).
void ReportFabricTable(EFI_BOOT_SERVICES* bs) {
  void* list = nullptr;
  if (standard::IsError(bs->LocateProtocol(&standard::kHeapListProtocolGuid<EFI_GUID>, nullptr, &list)) ||
      list == nullptr) {
    Print("fabric table: no heap list\n");
    return;
  }
  auto* head = static_cast<uint8_t*>(list) + 8;
  unsigned nodes = 0;
  for (auto* node = *reinterpret_cast<uint8_t**>(head); node != head && nodes < 4096;
       node = *reinterpret_cast<uint8_t**>(node), nodes++) {
    if (U32At(node, 20) != 0xA03D) continue;
    uint64_t used = 0;
    for (unsigned region = 0; region < 16; region++)
      used += U64At(node + 32, 32 * region + 16) + U64At(node + 32, 32 * region + 24);
    Print("fabric table: 0x%lx bytes handed out\n", used);
    return;
  }
  Print("fabric table: none\n");
}

const StandinObservations* FindStandin(EFI_BOOT_SERVICES* bs) {
  void* interface = nullptr;
  if (standard::IsError(bs->LocateProtocol(&kStandinObservationGuid, nullptr, &interface))) return nullptr;
  const auto* seen = static_cast<const StandinObservations*>(interface);
  return seen->Signature == kStandinSignature ? seen : nullptr;
}

void EFIAPI IgnoreSignal(EFI_EVENT, void*) {}

// Signals the ready-to-boot group as the boot manager would before it
// starts an operating system loader.
EFI_STATUS SignalReadyToBoot(EFI_BOOT_SERVICES* bs) {
  EFI_EVENT event = nullptr;
  EFI_STATUS status = bs->CreateEventEx(standard::kEvtNotifySignal, standard::kTplCallback, IgnoreSignal,
                                        nullptr, &standard::kReadyToBootEventGroupGuid<EFI_GUID>, &event);
  if (standard::IsError(status)) return status;
  status = bs->SignalEvent(event);
  bs->CloseEvent(event);
  return status;
}

void ReportS3(EFI_BOOT_SERVICES* bs) {
  const StandinObservations* seen = FindStandin(bs);
  Check("standin.present", seen != nullptr,
        seen != nullptr
            ? "its observation protocol %g found, signature STDN, revision %u"
            : "no observation protocol %g with signature STDN: the stand-in did not run before the "
              "reader",
        reinterpret_cast<uintptr_t>(&kStandinObservationGuid), seen != nullptr ? seen->Revision : 0);
  if (seen == nullptr) return;
  Print("stand-in: Set64(296) %lu, given back %u, Get64(296) %lu, record %lx, table %lx, comm buffer %lx\n",
        seen->Set64Count, seen->GivenBack, seen->Get64Count, seen->RecordAddress, seen->TableAddress,
        seen->CommBuffer);
  Print("stand-in: SMM Communication %a\n",
        seen->SmmWrapped != 0 ? "of the firmware, wrapped in place" : "of the stand-in's own");
  // One record in use: every record published but the last was given back.
  Check("s3.one-record", seen->Set64Count == uint64_t{seen->GivenBack} + 1 && seen->RecordAddress != 0,
        "Set64(296) %lu, record %lx", seen->Set64Count, seen->RecordAddress);
  Check("s3.table-given", seen->TableAddress != 0, "table %lx", seen->TableAddress);
  if (seen->RecordAddress == 0) return;
  const auto* record = reinterpret_cast<const volatile uint8_t*>(seen->RecordAddress);
  Check("s3.table-in-record", U64At(record, kRecordTable) == seen->TableAddress, "record Table %lx",
        U64At(record, kRecordTable));
  // A driver loaded before the boot manager (a Driver#### option) has
  // already seen ready-to-boot, and closed the table then; one loaded from
  // the shell or a loader waits for the signal below.
  const bool closedBefore = seen->CommunicateCount != 0;
  Print("S3 close: %a\n", closedBefore ? "before the reader ran" : "at the reader's ready-to-boot");
  Print("S3 BootScriptLocked %u\n", record[kRecordBootScriptLocked]);
  if (closedBefore) {
    Check("s3.before-reader", seen->CommunicateCount == 1 && record[kRecordTableClosed] == 1,
          "closed before the reader: %lu calls, TableClosed %u", seen->CommunicateCount,
          record[kRecordTableClosed]);
  } else {
    Check("s3.before-reader", record[kRecordTableClosed] == 0, "open at the reader: TableClosed %u",
          record[kRecordTableClosed]);
  }

  const EFI_STATUS status = SignalReadyToBoot(bs);
  Print("ready-to-boot signalled: %r\n", status);
  // Exactly one close, whichever signal caused it.
  Check("s3.communicate", seen->CommunicateCount == 1, "%lu calls", seen->CommunicateCount);
  Print("close message, %lu bytes:\n", seen->MessageSize);
  PrintHex("MSG", 0, seen->Message,
           seen->MessageSize < kStandinMessageCapacity ? seen->MessageSize : kStandinMessageCapacity);

  // 40 bytes: the header GUID, MessageLength (u64), Command and a reserved
  // u32, the record's address.
  const uint8_t* m = seen->Message;
  EFI_GUID headerGuid;
  MemCopy(&headerGuid, m, sizeof headerGuid);
  Check("s3.message-size", seen->MessageSize == kCloseMessageSize, "%lu bytes", seen->MessageSize);
  Check("s3.message-guid", StandinSameGuid(headerGuid, standard::kS3SaveHandlerGuid<EFI_GUID>), "%g",
        reinterpret_cast<uintptr_t>(&headerGuid));
  Check("s3.message-length", U64At(m, 16) == kCloseDataLength, "%lu", U64At(m, 16));
  Check("s3.message-command", U32At(m, 24) == kCloseCommand && U32At(m, 28) == 0, "command %u reserved %u",
        U32At(m, 24), U32At(m, 28));
  Check("s3.message-record", U64At(m, 32) == seen->RecordAddress, "%lx", U64At(m, 32));
  Check("s3.close-mark", seen->CloseMarkSeen == 1 && seen->CloseMark == kTableClosedMark, "%04x",
        seen->CloseMark);
  Check("s3.table-closed", record[kRecordTableClosed] == 1, "TableClosed %u", record[kRecordTableClosed]);
}

// Tokens 296 and 297 as any driver reads them, through the PCD protocol:
// bound as dynamic 64-bit items, 296 holds the address of the S3 save record
// once a driver has published it and 297 the address of a communication
// buffer. With the stand-in present both must be the values it serves.
void ReportTokens(EFI_BOOT_SERVICES* bs) {
  void* interface = nullptr;
  const EFI_STATUS status = bs->LocateProtocol(&standard::kPcdProtocolGuid<EFI_GUID>, nullptr, &interface);
  if (standard::IsError(status) || interface == nullptr) {
    Check("pcd.protocol", false, "no PCD protocol: %r", status);
    return;
  }
  const auto* pcd = static_cast<PCD_PROTOCOL*>(interface);
  const uint64_t record = pcd->Get64(kTokenRecord);
  const uint64_t buffer = pcd->Get64(kTokenCommBuffer);
  Print("PCD token 296 = %lx, token 297 = %lx\n", record, buffer);
  const StandinObservations* seen = FindStandin(bs);
  if (seen != nullptr) {
    Check("pcd.token296", record != 0 && record == seen->RecordAddress,
          "%lx, the record the stand-in got is %lx", record, seen->RecordAddress);
    Check("pcd.token297", buffer != 0 && buffer == seen->CommBuffer, "%lx, the stand-in's buffer is %lx",
          buffer, seen->CommBuffer);
    return;
  }
  // Without a stand-in the values are only checked for their form: a record
  // and a buffer from pool are non-zero and 8-byte aligned. Token numbers
  // that are not bound to these items read 0 or an unrelated value.
  Check("pcd.token296", record != 0 && record % 8 == 0,
        record == 0 ? "0: no record published (token not bound, or the driver did not run)" : "%lx", record);
  Check("pcd.token297", buffer != 0 && buffer % 8 == 0,
        buffer == 0 ? "0: no communication buffer bound" : "%lx", buffer);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI HstiDumpMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  mBootServices = SystemTable->BootServices;
  if (!ConsoleInit(SystemTable)) return standard::kUnsupported;
  EFI_BOOT_SERVICES* bs = mBootServices;
  Print("hstidump: begin\n");
  ReadTables(bs);
  ReportHeapList(bs);
  ReportFabricTable(bs);
  ReportS3(bs);
  ReportTokens(bs);
  Print("hstidump: end, %u passed, %u failed\n", ChecksPassed(), ChecksFailed());
  (void)ImageHandle;
  return ChecksFailed() == 0 ? standard::kSuccess : standard::kAborted;
}
