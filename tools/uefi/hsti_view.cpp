// hstiview's command line and its listing of the HSTI tables.
#include "tools/uefi/hsti_view.h"

namespace hsti_view {
namespace {

using hsti_text::Line;
using hsti_text::Sink;

constexpr const char kTypeText[] = "6BE272C7-1320-4CCD-9017-D4612C012B25";
constexpr uint64_t kMaxNumber = 0x7FFFFFFF;

bool Equal(const Char16* text, const char* ascii) {
  for (; *ascii != '\0'; text++, ascii++)
    if (*text != static_cast<uint8_t>(*ascii)) return false;
  return *text == 0;
}

// A 16-bit argument in a message: ASCII as it is, anything else as '?'.
Line& Arg(Line& line, const Char16* text) {
  for (; *text != 0; text++) line.Chr(*text >= 0x20 && *text < 0x7F ? static_cast<char>(*text) : '?');
  return line;
}

// Decimal digits, or hex digits after 0x, up to kMaxNumber.
bool Number(const Char16* text, uint64_t* value) {
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const Char16* p = hex ? text + 2 : text;
  if (*p == 0) return false;
  uint64_t v = 0;
  for (; *p != 0; p++) {
    unsigned digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (hex && *p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else if (hex && *p >= 'A' && *p <= 'F') {
      digit = *p - 'A' + 10;
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + digit;
    if (v > kMaxNumber) return false;
  }
  *value = v;
  return true;
}

// A bad command line: one line, what was wrong and where the usage is.
bool Refuse(const Sink& err, Line& line) {
  line.Str(" (hstiview --help shows the usage)").End();
  return false;
}

Line& Address(Line& line, const void* p) { return line.Str("0x").Hex(reinterpret_cast<uintptr_t>(p), 1); }

// Where a table came from, behind its line.
Line& Place(Line& line, Handle handle, const void* interface) {
  line.Str("handle ");
  Address(line, handle).Str(", interface ");
  return Address(line, interface);
}

bool SupportsHsti(const Guid* types, uint64_t count) {
  for (uint64_t i = 0; i < count; i++)
    if (SameGuid(types[i], kHstiInformationTypeGuid)) return true;
  return false;
}

struct Tally {
  uint64_t tables = 0;
  uint64_t valid = 0;
  uint64_t unread = 0;  // handles whose answers could not be read
  bool kept = false;
  bool chosenUnread = false;  // -o's table was listed but could not be read
  Status keptStatus = kSuccess;
  uint64_t keptSize = 0;
};

// "1 Adapter Information handle not read", or the handle list.
Line& Unread(Line& line, const Tally& tally, bool listUnread) {
  if (listUnread) return line.Str("the list of Adapter Information handles not read");
  return line.Dec(tally.unread)
      .Str(tally.unread == 1 ? " Adapter Information handle" : " Adapter Information handles")
      .Str(" not read");
}

// One table that GetInformation handed out: its lines, and the keeper's
// turn when -o chose it.
void ViewTable(const Options& options, const Sink& out, const Keeper* keeper, uint64_t index, Handle handle,
               void* interface, const uint8_t* bytes, uint64_t size, Tally& tally) {
  Line head(out, "");
  head.Str("TABLE ").Dec(index).Str(": ").Dec(size).Str(" bytes, ");
  Place(head, handle, interface).End();
  const hsti_text::Table table = {bytes, size};
  const hsti_text::Rule rule = hsti_text::WriteValid(out, "  ", table, true);
  hsti_text::WriteFields(out, "  ", table);
  if (rule == hsti_text::Rule::Holds) {
    (void)hsti_text::WriteVerdict(out, "  ", table);
    tally.valid++;
  }
  if (options.hex) hsti_text::WriteHex(out, "  ", index, table);
  if (options.outPath != nullptr && keeper != nullptr && index == options.table) {
    tally.kept = true;
    tally.keptSize = size;
    tally.keptStatus = keeper->keep(keeper->context, bytes, size);
  }
}

// The HSTI table of one Adapter Information handle, if it has one.
void ViewHandle(BootServices* bs, const Options& options, const Sink& out, const Keeper* keeper,
                Handle handle, Tally& tally) {
  void* interface = nullptr;
  Status status = bs->HandleProtocol(handle, &kAdapterInformationProtocolGuid, &interface);
  if (IsError(status) || interface == nullptr) {
    Line line(out, "");
    line.Str("handle ");
    Address(line, handle)
        .Str(": HandleProtocol: ")
        .Str(IsError(status) ? StatusName(status) : "no interface");
    line.Str(": not read").End();
    tally.unread++;
    return;
  }
  auto* aip = static_cast<AdapterInformation*>(interface);
  Guid* types = nullptr;
  uint64_t count = 0;
  status = aip->GetSupportedTypes(aip, &types, &count);
  if (IsError(status) || count > kMaxTypes || (types == nullptr && count != 0)) {
    Line line(out, "");
    Place(line, handle, interface).Str(": GetSupportedTypes ");
    if (IsError(status)) {
      line.Str("failed: ").Str(StatusName(status));
    } else {
      line.Str("gave ").Dec(count).Str(count == 1 ? " type at " : " types at ");
      Address(line, types);
      if (count > kMaxTypes) line.Str(", more than the ").Dec(kMaxTypes).Str(" it may list");
    }
    line.Str(": not read (no type to trust)").End();
    tally.unread++;
    if (!IsError(status) && types != nullptr) bs->FreePool(types);
    return;
  }
  const bool hsti = SupportsHsti(types, count);
  if (types != nullptr) bs->FreePool(types);
  if (!hsti) return;

  const uint64_t index = tally.tables++;
  void* block = nullptr;
  uint64_t size = 0;
  status = aip->GetInformation(aip, &kHstiInformationTypeGuid, &block, &size);
  if (IsError(status) || block == nullptr || size > kMaxTableSize) {
    Line line(out, "");
    line.Str("TABLE ").Dec(index).Str(": ");
    if (IsError(status)) {
      line.Str("GetInformation failed: ").Str(StatusName(status));
    } else if (block == nullptr) {
      line.Str("GetInformation succeeded without a table");
    } else {
      line.Str("GetInformation reports ").Dec(size).Str(" bytes, more than the ").Dec(kMaxTableSize);
      line.Str(" any table may hold: not read");
    }
    Place(line.Str(" ("), handle, interface).Chr(')').End();
    if (!IsError(status) && block != nullptr) bs->FreePool(block);
    if (options.outPath != nullptr && index == options.table) tally.chosenUnread = true;
    return;
  }
  ViewTable(options, out, keeper, index, handle, interface, static_cast<const uint8_t*>(block), size, tally);
  bs->FreePool(block);
}

}  // namespace

bool SameGuid(const Guid& a, const Guid& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof(Guid); i++)
    if (x[i] != y[i]) return false;
  return true;
}

const char* StatusName(Status status) {
  switch (status) {
    case kSuccess:
      return "EFI_SUCCESS";
    case kInvalidParameter:
      return "EFI_INVALID_PARAMETER";
    case kUnsupported:
      return "EFI_UNSUPPORTED";
    case kBufferTooSmall:
      return "EFI_BUFFER_TOO_SMALL";
    case kDeviceError:
      return "EFI_DEVICE_ERROR";
    case kWriteProtected:
      return "EFI_WRITE_PROTECTED";
    case kOutOfResources:
      return "EFI_OUT_OF_RESOURCES";
    case kVolumeCorrupted:
      return "EFI_VOLUME_CORRUPTED";
    case kVolumeFull:
      return "EFI_VOLUME_FULL";
    case kNotFound:
      return "EFI_NOT_FOUND";
    case kAccessDenied:
      return "EFI_ACCESS_DENIED";
    case kAborted:
      return "EFI_ABORTED";
    default:
      return IsError(status) ? "an error" : "a warning";
  }
}

void WriteUsage(const Sink& out) {
  const char* const lines[] = {
      "usage: hstiview [-x] [-o FILE [-t N]]",
      "       hstiview -h | -v",
      "Lists every HSTI table an Adapter Information Protocol instance publishes (information type",
      "6BE272C7-1320-4CCD-9017-D4612C012B25), whoever published it: its size and where it lives, its",
      "check, fields, feature bytes and verdict, in the words of the host tool hsti-decode.",
      "  -x       also print each table as HEX lines (hsti-decode reads them from a console log)",
      "  -o FILE  write the raw bytes of a table to FILE (hsti-decode decodes the file)",
      "  -t N     the table -o writes (default 0)",
      "  -v       print the version",
      "  -h       show this text",
      "Exit status: EFI_SUCCESS when there are tables, every one valid, and every handle was read;",
      "EFI_NOT_FOUND when there is no table, or no table N for -o; EFI_VOLUME_CORRUPTED when a table",
      "is not valid, or a table or a handle's answers could not be read; the file's error when -o",
      "could not write it; EFI_INVALID_PARAMETER for a bad command line.",
  };
  for (const char* text : lines) Line(out, "").Str(text).End();
}

bool ParseArguments(uint64_t argc, const Char16* const* argv, Options& o, const Sink& err) {
  bool seen[5] = {};  // -h, -v, -x, -o, -t
  for (uint64_t i = 1; i < argc; i++) {
    const Char16* a = argv[i];
    int which = -1;
    if (Equal(a, "-h") || Equal(a, "-?") || Equal(a, "--help")) which = 0;
    if (Equal(a, "-v") || Equal(a, "--version")) which = 1;
    if (Equal(a, "-x")) which = 2;
    if (Equal(a, "-o")) which = 3;
    if (Equal(a, "-t")) which = 4;
    Line line(err, "hstiview: ");
    if (which < 0) {
      if (a[0] == '-') return Refuse(err, Arg(line.Str("unknown option "), a));
      return Refuse(err, Arg(line.Str("a FILE belongs behind -o: "), a));
    }
    if (seen[which]) return Refuse(err, Arg(line, a).Str(" given twice"));
    seen[which] = true;
    if (which == 0) o.help = true;
    if (which == 1) o.version = true;
    if (which == 2) o.hex = true;
    if (which == 3 || which == 4) {
      if (i + 1 >= argc)
        return Refuse(err, Arg(line, a).Str(which == 3 ? " needs a FILE" : " needs a number"));
      const Char16* value = argv[++i];
      if (which == 3) {
        o.outPath = value;
      } else if (!Number(value, &o.table)) {
        return Refuse(err, Arg(Arg(line, a).Chr(' '), value).Str(": not a number below 2147483648"));
      } else {
        o.tableGiven = true;
      }
    }
  }
  if (o.tableGiven && o.outPath == nullptr && !o.help && !o.version) {
    Line line(err, "hstiview: ");
    return Refuse(err, line.Str("-t picks the table -o writes; without -o there is nothing to pick"));
  }
  return true;
}

Status ViewTables(BootServices* bs, const Options& options, const Sink& out, const Keeper* keeper) {
  Line(out, "")
      .Str("hstiview: the HSTI tables of the Adapter Information handles (type ")
      .Str(kTypeText)
      .Str(")")
      .End();
  uint64_t count = 0;
  Handle* handles = nullptr;
  const Status located =
      bs->LocateHandleBuffer(kByProtocol, &kAdapterInformationProtocolGuid, nullptr, &count, &handles);
  // No handle is an answer; a failing call, or a count without its list,
  // is a list that could not be read.
  const bool listUnread =
      (IsError(located) && located != kNotFound) || (!IsError(located) && handles == nullptr && count != 0);
  {
    Line line(out, "");
    line.Str("Adapter Information handles: ");
    if (listUnread) {
      line.Str("not read (LocateHandleBuffer ");
      if (IsError(located)) {
        line.Str("failed: ").Str(StatusName(located));
      } else {
        line.Str("gave ").Dec(count).Str(count == 1 ? " handle at " : " handles at ");
        Address(line, handles);
      }
      line.Chr(')');
    } else {
      line.Dec(IsError(located) ? 0 : count);
    }
    line.End();
  }
  if (IsError(located) || handles == nullptr) count = 0;
  Tally tally;
  if (listUnread) tally.unread++;
  for (uint64_t i = 0; i < count; i++) ViewHandle(bs, options, out, keeper, handles[i], tally);
  if (handles != nullptr && !IsError(located)) bs->FreePool(handles);

  if (tally.tables == 0 && tally.unread != 0) {
    Line line(out, "");
    line.Str("hstiview: no HSTI table read; ");
    Unread(line, tally, listUnread).End();
  } else if (tally.tables == 0) {
    Line line(out, "");
    line.Str("hstiview: no HSTI table: ");
    if (count == 0) {
      line.Str("there is no Adapter Information handle at all");
    } else {
      line.Str("none of the ").Dec(count).Str(" Adapter Information handles supports the HSTI type");
    }
    line.End();
  } else {
    Line line(out, "");
    line.Str("hstiview: ").Dec(tally.tables).Str(tally.tables == 1 ? " HSTI table, " : " HSTI tables, ");
    if (tally.valid == tally.tables) {
      line.Str(tally.tables == 1 ? "valid" : "all valid");
    } else {
      line.Dec(tally.valid).Str(" valid, ").Dec(tally.tables - tally.valid).Str(" not valid or not read");
    }
    if (tally.unread != 0) Unread(line.Str("; "), tally, listUnread);
    line.End();
  }
  if (options.outPath != nullptr) {
    Line line(out, "hstiview: ");
    if (tally.chosenUnread) {
      line.Str("-o: table ").Dec(options.table).Str(" could not be read, nothing written to ");
      Arg(line, options.outPath).End();
      return kVolumeCorrupted;
    }
    if (!tally.kept) {
      line.Str("-o: no table ").Dec(options.table).Str(" to write");
      if (tally.tables != 0) line.Str(" (tables 0 to ").Dec(tally.tables - 1).Chr(')');
      line.Str(", nothing written to ");
      Arg(line, options.outPath).End();
      return kNotFound;
    }
    if (IsError(tally.keptStatus)) {
      line.Str("-o: table ").Dec(options.table).Str(" not written to ");
      Arg(line, options.outPath).Str(": ").Str(StatusName(tally.keptStatus)).End();
      return tally.keptStatus;
    }
    line.Str("table ").Dec(options.table).Str(" written to ");
    Arg(line, options.outPath).Str(" (").Dec(tally.keptSize).Str(" bytes)").End();
  }
  if (tally.unread != 0) return kVolumeCorrupted;
  if (tally.tables == 0) return kNotFound;
  return tally.valid == tally.tables ? kSuccess : kVolumeCorrupted;
}

}  // namespace hsti_view
