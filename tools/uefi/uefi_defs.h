// The UEFI and UEFI Shell definitions hstiview.efi uses, written here from
// the published specifications (this tool reads any producer's table and
// takes nothing from the driver): status codes, GUIDs, the system table and
// the boot services as far as it calls them, the Adapter Information
// Protocol, console output, and the shell's parameters and file functions.
// Freestanding; the host tests build the same records against the emulated
// firmware.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define HSTI_VIEW_EFIAPI __attribute__((ms_abi))

namespace hsti_view {

using Status = uint64_t;
using Handle = void*;
using Char16 = uint16_t;

inline constexpr Status kErrorBit = 0x8000000000000000ULL;
inline constexpr bool IsError(Status s) { return (s & kErrorBit) != 0; }
inline constexpr Status kSuccess = 0;
inline constexpr Status kInvalidParameter = kErrorBit | 2;
inline constexpr Status kUnsupported = kErrorBit | 3;
inline constexpr Status kBufferTooSmall = kErrorBit | 5;
inline constexpr Status kDeviceError = kErrorBit | 7;
inline constexpr Status kWriteProtected = kErrorBit | 8;
inline constexpr Status kOutOfResources = kErrorBit | 9;
inline constexpr Status kVolumeCorrupted = kErrorBit | 10;
inline constexpr Status kVolumeFull = kErrorBit | 11;
inline constexpr Status kNotFound = kErrorBit | 14;
inline constexpr Status kAccessDenied = kErrorBit | 15;
inline constexpr Status kAborted = kErrorBit | 21;

struct Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16);

bool SameGuid(const Guid& a, const Guid& b);

inline constexpr Guid kAdapterInformationProtocolGuid = {
    0xE5DD1403, 0xD622, 0xC24E, {0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02}};
// The information type of the HSTI table (ADAPTER_INFO_PLATFORM_SECURITY).
inline constexpr Guid kHstiInformationTypeGuid = {
    0x6BE272C7, 0x1320, 0x4CCD, {0x90, 0x17, 0xD4, 0x61, 0x2C, 0x01, 0x2B, 0x25}};
inline constexpr Guid kShellParametersProtocolGuid = {
    0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};
inline constexpr Guid kShellProtocolGuid = {
    0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};

inline constexpr uint32_t kByProtocol = 2;  // LocateHandleBuffer's search type

struct TableHeader {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t Crc32;
  uint32_t Reserved;
};

// The boot services in their order; only the ones called are typed.
struct BootServices {
  TableHeader Hdr;
  void* TplServices[2];   // RaiseTPL, RestoreTPL
  void* PageServices[3];  // AllocatePages, FreePages, GetMemoryMap
  Status(HSTI_VIEW_EFIAPI* AllocatePool)(uint32_t poolType, uint64_t size, void** buffer);
  Status(HSTI_VIEW_EFIAPI* FreePool)(void* buffer);
  void* EventServices[6];    // CreateEvent, SetTimer, WaitForEvent, SignalEvent, CloseEvent, CheckEvent
  void* InstallServices[3];  // Install, Reinstall, UninstallProtocolInterface
  Status(HSTI_VIEW_EFIAPI* HandleProtocol)(Handle handle, const Guid* protocol, void** interface);
  void* Reserved;
  void* RegisterProtocolNotify;
  void* LocateServices[3];  // LocateHandle, LocateDevicePath, InstallConfigurationTable
  void* ImageServices[5];   // LoadImage, StartImage, Exit, UnloadImage, ExitBootServices
  void* MiscServices[3];    // GetNextMonotonicCount, Stall, SetWatchdogTimer
  void* DriverServices[2];  // ConnectController, DisconnectController
  void* OpenServices[4];    // OpenProtocol, CloseProtocol, OpenProtocolInformation, ProtocolsPerHandle
  Status(HSTI_VIEW_EFIAPI* LocateHandleBuffer)(uint32_t searchType, const Guid* protocol, void* searchKey,
                                               uint64_t* count, Handle** buffer);
  Status(HSTI_VIEW_EFIAPI* LocateProtocol)(const Guid* protocol, void* registration, void** interface);
};
static_assert(offsetof(BootServices, AllocatePool) == 0x40);
static_assert(offsetof(BootServices, FreePool) == 0x48);
static_assert(offsetof(BootServices, HandleProtocol) == 0x98);
static_assert(offsetof(BootServices, LocateHandleBuffer) == 0x138);
static_assert(offsetof(BootServices, LocateProtocol) == 0x140);

inline constexpr uint32_t kBootServicesData = 4;

struct SimpleTextOutput {
  void* Reset;
  Status(HSTI_VIEW_EFIAPI* OutputString)(SimpleTextOutput* self, const Char16* text);
};

struct SystemTable {
  TableHeader Hdr;
  const Char16* FirmwareVendor;
  uint32_t FirmwareRevision;
  Handle ConsoleInHandle;
  void* ConIn;
  Handle ConsoleOutHandle;
  SimpleTextOutput* ConOut;
  Handle StandardErrorHandle;
  SimpleTextOutput* StdErr;
  void* RuntimeServices;
  BootServices* BootServicesTable;
};
static_assert(offsetof(SystemTable, ConOut) == 0x40);
static_assert(offsetof(SystemTable, BootServicesTable) == 0x60);

struct AdapterInformation {
  Status(HSTI_VIEW_EFIAPI* GetInformation)(AdapterInformation* self, const Guid* type, void** block,
                                           uint64_t* size);
  Status(HSTI_VIEW_EFIAPI* SetInformation)(AdapterInformation* self, const Guid* type, const void* block,
                                           uint64_t size);
  Status(HSTI_VIEW_EFIAPI* GetSupportedTypes)(AdapterInformation* self, Guid** types, uint64_t* count);
};

// What the shell installs on an application's image handle.
struct ShellParameters {
  Char16** Argv;
  uint64_t Argc;
  void* StdIn;
  void* StdOut;
  void* StdErr;
};

using ShellFile = void*;
inline constexpr uint64_t kFileModeRead = 1;
inline constexpr uint64_t kFileModeWrite = 2;
inline constexpr uint64_t kFileModeCreate = 0x8000000000000000ULL;

// The shell's functions in their order (UEFI Shell 2.0); only the file
// functions this tool calls are typed.
struct ShellProtocol {
  void* Before[24];  // Execute ... SetFileInfo
  Status(HSTI_VIEW_EFIAPI* OpenFileByName)(const Char16* name, ShellFile* file, uint64_t mode);
  Status(HSTI_VIEW_EFIAPI* CloseFile)(ShellFile file);
  void* CreateFile;
  void* ReadFile;
  Status(HSTI_VIEW_EFIAPI* WriteFile)(ShellFile file, uint64_t* size, const void* buffer);
  void* DeleteFile;
  Status(HSTI_VIEW_EFIAPI* DeleteFileByName)(const Char16* name);
  void* Between[5];  // GetFilePosition, SetFilePosition, FlushFile, FindFiles, FindFilesInDir
  Status(HSTI_VIEW_EFIAPI* GetFileSize)(ShellFile file, uint64_t* size);
};
static_assert(offsetof(ShellProtocol, OpenFileByName) == 24 * 8);
static_assert(offsetof(ShellProtocol, WriteFile) == 28 * 8);
static_assert(offsetof(ShellProtocol, DeleteFileByName) == 30 * 8);
static_assert(offsetof(ShellProtocol, GetFileSize) == 36 * 8);

}  // namespace hsti_view
