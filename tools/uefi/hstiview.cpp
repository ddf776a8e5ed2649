// hstiview.efi: a UEFI Shell application for integrators that lists every
// HSTI table the platform publishes through the Adapter Information
// Protocol, whoever published it, in the words of hsti-decode, and writes
// one table's raw bytes to a file on request (tools/uefi/hsti_view.h). This
// file is the application's entry: its command line from the shell's
// parameters, the console, and the file the shell opens for -o.
//
// Started without the shell (by a boot manager or a loader's StartImage) it
// takes no options and lists the tables.
#include "hsti_version.h"
#include "tools/uefi/hsti_view.h"

namespace {

using namespace hsti_view;

// The console: pieces of text turned into 16-bit characters, each LF
// preceded by CR.
void ConsoleWrite(void* context, const char* text, size_t length) {
  auto* out = static_cast<SimpleTextOutput*>(context);
  Char16 wide[130];
  size_t used = 0;
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '\n') wide[used++] = '\r';
    wide[used++] = static_cast<uint8_t>(text[i]);
    if (used >= 128 || i + 1 == length) {
      wide[used] = 0;
      (void)out->OutputString(out, wide);
      used = 0;
    }
  }
}

struct FileTarget {
  ShellProtocol* shell;
  const Char16* path;
};

// Writes the table to the file through the shell, which resolves mapped
// and relative names: any earlier file of that name goes first, so that no
// longer old content stays behind the table; the file's size is checked
// afterwards, so that a short write cannot pass.
Status WriteTableFile(void* context, const uint8_t* bytes, uint64_t size) {
  const auto* target = static_cast<const FileTarget*>(context);
  ShellProtocol* shell = target->shell;
  if (shell == nullptr) return kUnsupported;
  (void)shell->DeleteFileByName(target->path);
  ShellFile file = nullptr;
  Status status =
      shell->OpenFileByName(target->path, &file, kFileModeRead | kFileModeWrite | kFileModeCreate);
  if (IsError(status)) return status;
  uint64_t written = size;
  status = shell->WriteFile(file, &written, bytes);
  uint64_t fileSize = 0;
  if (!IsError(status)) status = shell->GetFileSize(file, &fileSize);
  const Status closed = shell->CloseFile(file);
  if (IsError(status)) return status;
  // A short write: no room on the volume. A longer file: the old one could
  // not be deleted, and its tail stays behind the table.
  if (written != size) return kVolumeFull;
  if (fileSize != size) return kAccessDenied;
  return closed;
}

}  // namespace

extern "C" Status HSTI_VIEW_EFIAPI HstiViewMain(Handle imageHandle, SystemTable* systemTable) {
  if (systemTable == nullptr || systemTable->ConOut == nullptr || systemTable->BootServicesTable == nullptr)
    return kUnsupported;
  BootServices* bs = systemTable->BootServicesTable;
  const hsti_text::Sink out = {ConsoleWrite, systemTable->ConOut};

  Options options;
  void* parameters = nullptr;
  if (!IsError(bs->HandleProtocol(imageHandle, &kShellParametersProtocolGuid, &parameters)) &&
      parameters != nullptr) {
    const auto* shell = static_cast<const ShellParameters*>(parameters);
    if (!ParseArguments(shell->Argc, shell->Argv, options, out)) return kInvalidParameter;
  }
  if (options.help) {
    WriteUsage(out);
    return kSuccess;
  }
  if (options.version) {
    hsti_text::Line(out, "").Str("hstiview ").Str(HSTI_VERSION).End();
    return kSuccess;
  }
  FileTarget target = {nullptr, options.outPath};
  if (options.outPath != nullptr) {
    void* shell = nullptr;
    if (IsError(bs->LocateProtocol(&kShellProtocolGuid, nullptr, &shell))) shell = nullptr;
    target.shell = static_cast<ShellProtocol*>(shell);
  }
  const Keeper keeper = {WriteTableFile, &target};
  return ViewTables(bs, options, out, &keeper);
}

// The two functions the compiler may call on its own (struct copies, large
// zero-initialised objects) in a freestanding image; string instructions,
// so that no loop can be turned back into a call of itself.
extern "C" void* memcpy(void* destination, const void* source, size_t length) {
  void* d = destination;
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(length) : : "memory");
  return destination;
}

extern "C" void* memset(void* buffer, int value, size_t length) {
  void* d = buffer;
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(length) : "a"(value) : "memory");
  return buffer;
}
