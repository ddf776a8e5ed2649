// The work of hstiview.efi apart from its entry: its command line, and the
// listing of every HSTI table that any Adapter Information Protocol instance
// publishes, whoever its producer, in the words of hsti-decode
// (text/hsti_text.h). A producer's answers are not trusted: a failing call,
// a missing buffer, an absurd size or type count, or a short or malformed
// table is reported and never followed; a table that cannot be read counts
// as not valid, and a handle whose answers cannot be read is listed as "not
// read" and makes the exit an error. Freestanding; the host tests run it on
// the emulated firmware.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "text/hsti_text.h"
#include "tools/uefi/uefi_defs.h"

namespace hsti_view {

// The most a table may claim to be: no HSTI table comes near it, and a
// larger size from a producer is taken for garbage rather than read.
inline constexpr uint64_t kMaxTableSize = 1 << 20;
// The most information types a GetSupportedTypes answer may list.
inline constexpr uint64_t kMaxTypes = 64;

struct Options {
  bool help = false;
  bool version = false;
  bool hex = false;                 // -x: each table's HEX lines too
  const Char16* outPath = nullptr;  // -o FILE: where the chosen table goes
  bool tableGiven = false;          // -t N: the table -o writes (default 0)
  uint64_t table = 0;
};

// Fills `options` from argv[1..argc); on a bad command line says why on
// `err` and returns false.
bool ParseArguments(uint64_t argc, const Char16* const* argv, Options& options, const hsti_text::Sink& err);

void WriteUsage(const hsti_text::Sink& out);

// Receives the bytes of the table -o chose while the viewer still holds
// them; returns the status of writing them.
struct Keeper {
  Status (*keep)(void* context, const uint8_t* bytes, uint64_t size);
  void* context;
};

// Lists every HSTI table, each with its fields, feature bytes and verdict,
// and hands the chosen one to `keeper` (when -o was given). Returns the
// exit status: success when there is at least one table, every one is valid
// and every handle was read; EFI_NOT_FOUND when there is none (or no table
// -t names); EFI_VOLUME_CORRUPTED when one is not valid, when a table, a
// handle's answers or the handle list could not be read (the table -o
// chose among them); or the keeper's error.
Status ViewTables(BootServices* bs, const Options& options, const hsti_text::Sink& out, const Keeper* keeper);

// "EFI_NOT_FOUND" and so on; "an error" or "a warning" for codes without a
// name here.
const char* StatusName(Status status);

}  // namespace hsti_view
