// hstiview.efi's reading, run on the emulated firmware: the driver's own
// table, and producers of our own making that publish other tables or answer
// badly (a short or malformed table, a failing call, no buffer, an absurd
// size or type count). Every listing is compared whole with
// tests/tools/expected/hstiview/<case>.txt, and every buffer a producer
// hands out must be released, none twice.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "emu/devices/coproc.h"
#include "emu/platform.h"
#include "emu/standard.h"
#include "entry/entry.h"
#include "tests/expected_output.h"
#include "tools/uefi/hsti_view.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace view = hsti_view;

void PutU32(Bytes& b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A table of `role` with `id`, n feature bytes of which every required bit
// is implemented and verified, and an error string area of `errorBytes`.
Bytes Table(uint32_t role, const std::string& id, size_t n, size_t errorBytes) {
  Bytes b(524 + 3 * n + errorBytes, 0);
  PutU32(b, 0, 3);
  PutU32(b, 4, role);
  for (size_t i = 0; i < id.size(); i++) b[8 + 2 * i] = static_cast<uint8_t>(id[i]);
  PutU32(b, 520, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; i++)
    b[524 + i] = b[524 + n + i] = b[524 + 2 * n + i] = static_cast<uint8_t>(1 << i);
  return b;
}

// A producer's Adapter Information instance, answering as it is told.
struct Producer {
  enum class Answer {
    Table,
    TypesFail,
    TypesAbsurd,
    TypesNullList,  // success, a count of 1 and no list
    Types65,        // one more type than a list may hold
    Types64,        // the most a list may hold, HSTI last
    OtherTypeOnly,
    ThreeTypes,
    InfoFails,
    NoBuffer,
    HugeSize
  };
  view::AdapterInformation aip;  // first: the instance's address is the producer's
  Answer answer;
  Bytes table;
};

emu::Firmware* gFirmware;

view::BootServices* Services() { return reinterpret_cast<view::BootServices*>(gFirmware->BootServices()); }

void* PoolCopy(const void* bytes, size_t size) {
  void* buffer = nullptr;
  if (view::IsError(Services()->AllocatePool(view::kBootServicesData, size == 0 ? 1 : size, &buffer)))
    return nullptr;
  if (size != 0) std::memcpy(buffer, bytes, size);
  return buffer;
}

view::Status HSTI_VIEW_EFIAPI GetSupportedTypes(view::AdapterInformation* self, view::Guid** types,
                                                uint64_t* count) {
  const auto* p = reinterpret_cast<Producer*>(self);
  const view::Guid other = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  switch (p->answer) {
    case Producer::Answer::TypesFail:
      return view::kDeviceError;
    case Producer::Answer::TypesAbsurd:
      *types = static_cast<view::Guid*>(PoolCopy(&view::kHstiInformationTypeGuid, sizeof(view::Guid)));
      *count = 1000000;
      return view::kSuccess;
    case Producer::Answer::TypesNullList:
      *types = nullptr;
      *count = 1;
      return view::kSuccess;
    case Producer::Answer::Types64:
    case Producer::Answer::Types65: {
      const uint64_t n = p->answer == Producer::Answer::Types64 ? 64 : 65;
      std::vector<view::Guid> list(n, other);
      list.back() = view::kHstiInformationTypeGuid;
      *types = static_cast<view::Guid*>(PoolCopy(list.data(), n * sizeof(view::Guid)));
      *count = n;
      return view::kSuccess;
    }
    case Producer::Answer::OtherTypeOnly:
      *types = static_cast<view::Guid*>(PoolCopy(&other, sizeof other));
      *count = 1;
      return view::kSuccess;
    case Producer::Answer::ThreeTypes: {
      const view::Guid three[] = {other, view::kHstiInformationTypeGuid, other};
      *types = static_cast<view::Guid*>(PoolCopy(three, sizeof three));
      *count = 3;
      return view::kSuccess;
    }
    default:
      *types = static_cast<view::Guid*>(PoolCopy(&view::kHstiInformationTypeGuid, sizeof(view::Guid)));
      *count = 1;
      return view::kSuccess;
  }
}

view::Status HSTI_VIEW_EFIAPI GetInformation(view::AdapterInformation* self, const view::Guid* type,
                                             void** block, uint64_t* size) {
  const auto* p = reinterpret_cast<Producer*>(self);
  if (!view::SameGuid(*type, view::kHstiInformationTypeGuid)) return view::kUnsupported;
  switch (p->answer) {
    case Producer::Answer::InfoFails:
      return view::kDeviceError;
    case Producer::Answer::NoBuffer:
      *block = nullptr;
      *size = 798;
      return view::kSuccess;
    case Producer::Answer::HugeSize:
      *block = PoolCopy(p->table.data(), p->table.size());
      *size = uint64_t{1} << 40;
      return view::kSuccess;
    default:
      *block = PoolCopy(p->table.data(), p->table.size());
      *size = p->table.size();
      return view::kSuccess;
  }
}

view::Status HSTI_VIEW_EFIAPI SetInformation(view::AdapterInformation*, const view::Guid*, const void*,
                                             uint64_t) {
  return view::kUnsupported;
}

// The 16-bit command line of the shell.
struct Arguments {
  explicit Arguments(const std::vector<std::string>& words) {
    text.push_back({'h', 's', 't', 'i', 'v', 'i', 'e', 'w'});
    for (const std::string& w : words) text.emplace_back(w.begin(), w.end());
    for (auto& t : text) t.push_back(0);
    for (auto& t : text) pointers.push_back(t.data());
  }
  std::vector<std::vector<view::Char16>> text;
  std::vector<const view::Char16*> pointers;
};

void Append(void* context, const char* text, size_t length) {
  static_cast<std::string*>(context)->append(text, length);
}

// What a keeper was handed.
struct Kept {
  Bytes bytes;
  view::Status answer = view::kSuccess;
};

view::Status Keep(void* context, const uint8_t* bytes, uint64_t size) {
  auto* kept = static_cast<Kept*>(context);
  kept->bytes.assign(bytes, bytes + size);
  return kept->answer;
}

class HstiView : public ::testing::Test {
 protected:
  void SetUp() override { gFirmware = &platform_.firmware(); }

  // The driver's table, published by its entry with state word 5.
  void RunDriver() {
    EmuCoprocSetAnswer(0, 5);
    EFI_STATUS status = 1;
    ASSERT_TRUE(platform_.RunBudgeted(
        50000000, [&] { status = gFirmware->StartImage(DriverEntryPoint, platform_.imageHandle()); }));
    ASSERT_EQ(status, 0u);
  }

  void Publish(Producer::Answer answer, Bytes table = {}) {
    producers_.push_back(
        new Producer{{GetInformation, SetInformation, GetSupportedTypes}, answer, std::move(table)});
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gFirmware->Install(&handle, kAip, &producers_.back()->aip), 0u);
    handles_.push_back(handle);
  }

  // Every producer's instance uninstalled, for the next case.
  void Unpublish() {
    for (size_t i = 0; i < handles_.size(); i++)
      ASSERT_EQ(gFirmware->Uninstall(handles_[i], kAip, &producers_[i]->aip), 0u);
    for (Producer* p : producers_) delete p;
    producers_.clear();
    handles_.clear();
  }

  // The command line parsed and the tables listed, as the text the console
  // would show, with the status behind it.
  std::string View(const std::vector<std::string>& words, Kept* kept = nullptr) {
    std::string text;
    const hsti_text::Sink sink = {Append, &text};
    const Arguments args(words);
    view::Options options;
    if (!view::ParseArguments(args.pointers.size(), args.pointers.data(), options, sink))
      return text + "--- command line refused\n";
    const uint64_t mark = gFirmware->AllocationCount();
    const view::Keeper keeper = {Keep, kept};
    const view::Status status =
        view::ViewTables(Services(), options, sink, kept != nullptr ? &keeper : nullptr);
    EXPECT_TRUE(gFirmware->LivePoolSince(mark).empty()) << "the viewer left pool allocated\n" << text;
    EXPECT_EQ(gFirmware->BadFreeCount(), 0u) << text;
    return Normalized(text + "--- status " + view::StatusName(status) + "\n",
                      {{"regex:0x[0-9a-f]{12}(?![0-9a-f])", "0xADDRESS"}});
  }

  static std::string Expected(const char* name) {
    return std::string(HSTI_SOURCE_DIR) + "/tests/tools/expected/hstiview/" + name + ".txt";
  }

  void TearDown() override {
    for (Producer* p : producers_) delete p;
  }

  static inline const EFI_GUID& kAip =
      *reinterpret_cast<const EFI_GUID*>(&view::kAdapterInformationProtocolGuid);
  emu::Platform platform_;
  std::vector<Producer*> producers_;
  std::vector<EFI_HANDLE> handles_;
};

TEST_F(HstiView, NoTableIsSaidPlainly) {
  ExpectOutput(Expected("no_handle"), View({}));
  Publish(Producer::Answer::OtherTypeOnly, Table(1, "other", 1, 2));
  ExpectOutput(Expected("no_hsti_type"), View({}));
}

TEST_F(HstiView, DriversTableInTheWordsOfTheDecoder) {
  RunDriver();
  ExpectOutput(Expected("driver"), View({}));
  const std::string log = View({"-x"});
  ExpectOutput(Expected("driver_hex"), log);
  // Its console log is what hsti-decode reads: the TABLE line confirms the
  // size of the HEX lines' table.
  ScratchDir dir;
  std::ofstream(dir.Path("console.log"), std::ios::binary) << log;
  ExpectOutput(Expected("driver_hex_decoded"),
               RunTool(HSTI_DECODE, "hsti-decode", dir.Path("console.log"), {{dir.Path(""), "$DIR/"}}).text);
}

// A second producer of another role and implementation ID, with an odd
// feature byte count, and one of role 1 whose features all pass: every
// table is listed, each with its own verdict; all valid, so success.
TEST_F(HstiView, EveryProducersTable) {
  RunDriver();
  Publish(Producer::Answer::Table, Table(3, "e2e second producer", 3, 8));
  Publish(Producer::Answer::ThreeTypes, Table(1, "passing producer", 2, 2));
  ExpectOutput(Expected("three_producers"), View({}));
}

// Short and malformed tables and bad answers are reported, never read past
// or followed, and make the status an error.
TEST_F(HstiView, ForeignTablesAreReadDefensively) {
  Bytes oddArea = Table(4, "odd area", 2, 3);
  Bytes noId = Table(2, "", 1, 2);
  for (size_t i = 0; i < 256; i++) noId[8 + 2 * i] = 'Z';
  Bytes bigCount = Table(1, "count", 1, 2);
  PutU32(bigCount, 520, 0xFFFFFFFF);
  Publish(Producer::Answer::Table, Bytes(100, 0xAB));
  Publish(Producer::Answer::Table, {});
  Publish(Producer::Answer::Table, oddArea);
  Publish(Producer::Answer::Table, noId);
  Publish(Producer::Answer::Table, bigCount);
  Publish(Producer::Answer::InfoFails);
  Publish(Producer::Answer::NoBuffer);
  Publish(Producer::Answer::HugeSize, Table(1, "huge", 1, 2));
  Publish(Producer::Answer::TypesFail);
  Publish(Producer::Answer::TypesAbsurd);
  Publish(Producer::Answer::Table, Table(3, "good", 1, 2));
  ExpectOutput(Expected("defensive"), View({}));
}

TEST_F(HstiView, OneTableToAFile) {
  RunDriver();
  const Bytes second = Table(3, "e2e second producer", 3, 8);
  Publish(Producer::Answer::Table, second);
  Kept first;
  ExpectOutput(Expected("out_default"), View({"-o", "fs0:\\hsti.bin"}, &first));
  EXPECT_EQ(first.bytes.size(), standard::kPlatformTableSize);
  EXPECT_EQ(first.bytes.at(8), 'Q');  // the driver's implementation ID
  Kept chosen;
  ExpectOutput(Expected("out_table_1"), View({"-t", "1", "-o", "second.bin"}, &chosen));
  EXPECT_EQ(chosen.bytes, second);
  Kept none;
  ExpectOutput(Expected("out_no_such_table"), View({"-o", "x.bin", "-t", "0x2"}, &none));
  EXPECT_TRUE(none.bytes.empty());
  Kept refused;
  refused.answer = view::kWriteProtected;
  ExpectOutput(Expected("out_write_fails"), View({"-o", "x.bin"}, &refused));
}

// A handle whose answers cannot be read may hold a table: it is listed as
// not read, and the exit is an error even beside a valid table (a list of
// 64 types is read; 65 are not).
TEST_F(HstiView, AnswersThatCannotBeReadAreErrors) {
  const struct {
    const char* name;
    Producer::Answer answer;
  } cases[] = {
      {"unread_types_fail", Producer::Answer::TypesFail},
      {"unread_types_null_list", Producer::Answer::TypesNullList},
      {"unread_types_65", Producer::Answer::Types65},
  };
  for (const auto& c : cases) {
    Publish(Producer::Answer::Types64, Table(3, "sixty-four types", 1, 2));
    Publish(c.answer, Table(1, "unread", 1, 2));
    ExpectOutput(Expected(c.name), View({}));
    Unpublish();
  }
  // Alone, such a handle is no proof that there is no table.
  Publish(Producer::Answer::TypesFail);
  ExpectOutput(Expected("unread_alone"), View({}));
  Unpublish();

  // The firmware's own answers: a handle list or an interface that cannot be
  // had.
  Publish(Producer::Answer::Table, Table(3, "good", 1, 2));
  gFirmware->FailAlways(emu::Service::LocateHandleBuffer, view::kOutOfResources);
  ExpectOutput(Expected("unread_handle_list"), View({}));
  gFirmware->ClearFailures();
  gFirmware->FailAlways(emu::Service::HandleProtocol, view::kOutOfResources);
  ExpectOutput(Expected("unread_interface"), View({}));
  gFirmware->ClearFailures();

  // -o for a table that is listed but could not be read says so.
  Publish(Producer::Answer::InfoFails);
  Kept nothing;
  ExpectOutput(Expected("out_unread_table"), View({"-t", "1", "-o", "x.bin"}, &nothing));
  EXPECT_TRUE(nothing.bytes.empty());
}

// Text from a table is escaped, so that no string prints like another or
// like one that ends early; a long string is cut and says how much is not
// shown.
TEST_F(HstiView, StringsAreEscapedAndCapped) {
  Publish(Producer::Answer::Table, Table(3, "QEL\" (no zero character) \\u0041", 1, 2));
  const auto withError = [](const std::string& id, size_t chars, bool terminated) {
    Bytes b = Table(3, id, 1, 2 * chars + (terminated ? 2 : 0));
    for (size_t i = 0; i < chars; i++) b[527 + 2 * i] = static_cast<uint8_t>('a' + i % 26);
    return b;
  };
  Publish(Producer::Answer::Table, withError("512 characters", 512, false));
  Publish(Producer::Answer::Table, withError("513 characters", 513, false));
  Publish(Producer::Answer::Table, withError("1000 characters, terminated", 1000, true));
  Publish(Producer::Answer::Table, withError("unterminated 1 MiB", (1 << 19) - 264, false));
  ExpectOutput(Expected("strings"), View({}));
}

// A size far above what the table's content uses is flagged: the error
// string area is said to hold N bytes for a string of M characters, from
// 4096 bytes more than the string and its zero character need.
TEST_F(HstiView, ErrorAreaFarLargerThanItsStringIsFlagged) {
  Bytes claimed = Table(1, "QEL HSTI Implementation V2", 6, 256);
  claimed.resize(1 << 20);
  Publish(Producer::Answer::Table, claimed);
  Publish(Producer::Answer::Table, Table(3, "4098-byte area", 1, 4098));
  Bytes text = Table(3, "4104-byte area, 2 characters", 1, 4104);
  text[527] = 'o';
  text[529] = 'k';
  Publish(Producer::Answer::Table, text);
  ExpectOutput(Expected("error_area"), View({}));
}

TEST_F(HstiView, CommandLine) {
  const struct {
    const char* name;
    std::vector<std::string> words;
  } cases[] = {
      {"usage_unknown", {"-q"}},
      {"usage_stray_word", {"hsti.bin"}},
      {"usage_twice", {"-x", "-x"}},
      {"usage_out_no_file", {"-o"}},
      {"usage_table_no_number", {"-o", "a", "-t"}},
      {"usage_table_not_a_number", {"-o", "a", "-t", "1x"}},
      {"usage_table_too_big", {"-o", "a", "-t", "2147483648"}},
      {"usage_table_without_out", {"-t", "1"}},
  };
  for (const auto& c : cases) ExpectOutput(Expected(c.name), View(c.words));
  std::string text;
  view::WriteUsage({Append, &text});
  ExpectOutput(Expected("usage"), text);
  // Help and version are options the parser takes; the application prints.
  for (const char* word : {"-h", "-?", "--help", "-v", "--version"}) {
    const Arguments args({word});
    view::Options options;
    std::string err;
    EXPECT_TRUE(view::ParseArguments(args.pointers.size(), args.pointers.data(), options, {Append, &err}))
        << word;
    EXPECT_TRUE(options.help || options.version) << word;
    EXPECT_EQ(err, "") << word;
  }
}

}  // namespace
