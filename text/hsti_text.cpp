// The words of an HSTI table: rule, fields, verdict, hex lines.
#include "text/hsti_text.h"

namespace hsti_text {
namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// The label column: every "name:" is padded to the same width.
constexpr const char* kValid = "valid:             ";
constexpr const char* kVerdict = "verdict:           ";

const uint8_t* Required(Table t) { return t.bytes + kFixedSize; }
uint64_t FeatureBytes(Table t) { return U32At(t, kFeatureSizeOffset); }
bool ArraysFit(Table t) { return t.size >= kFixedSize && (t.size - kFixedSize) / 3 >= FeatureBytes(t); }

// A character of a 16-bit string as text: itself when printable ASCII, a
// quote or backslash escaped (so that no string can print like another, or
// like one that ends early), else \uXXXX. The same in text and JSON.
void Char16Text(Line& line, uint16_t c) {
  if (c >= 0x20 && c < 0x7F) {
    if (c == '"' || c == '\\') line.Chr('\\');
    line.Chr(static_cast<char>(c));
    return;
  }
  line.Str("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) line.Chr(kUpperDigits[(c >> shift) & 0xF]);
}

// A 16-bit string of the table: where its zero character is (or that it has
// none) within `chars` characters and the table.
struct String16 {
  uint64_t length;  // characters before the zero character, or to the end
  bool ended;       // a zero character ended it
};

String16 Measure(Table t, uint64_t offset, uint64_t chars) {
  uint64_t i = 0;
  for (; i < chars && offset + 2 * i + 1 < t.size; i++)
    if (Char16At(t, offset + 2 * i) == 0) return {i, true};
  return {i, false};
}

void Characters(Line& line, Table t, uint64_t offset, uint64_t count) {
  for (uint64_t i = 0; i < count; i++) Char16Text(line, Char16At(t, offset + 2 * i));
}

}  // namespace

uint16_t Char16At(Table t, uint64_t offset) {
  return static_cast<uint16_t>(t.bytes[offset] | t.bytes[offset + 1] << 8);
}

uint32_t U32At(Table t, uint64_t offset) {
  return static_cast<uint32_t>(Char16At(t, offset)) | static_cast<uint32_t>(Char16At(t, offset + 2)) << 16;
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

Line::Line(const Sink& sink, const char* indent) : sink_(sink) { Str(indent); }

Line& Line::Str(const char* text) {
  while (*text != '\0') Chr(*text++);
  return *this;
}

Line& Line::Chr(char c) {
  if (used_ == sizeof buffer_) Flush();
  buffer_[used_++] = c;
  return *this;
}

Line& Line::Dec(uint64_t value, unsigned width) {
  char digits[20];
  unsigned n = 0;
  do {
    digits[n++] = kDigits[value % 10];
    value /= 10;
  } while (value != 0);
  for (unsigned pad = n; pad < width; pad++) Chr(' ');
  while (n != 0) Chr(digits[--n]);
  return *this;
}

Line& Line::Hex(uint64_t value, unsigned digits) {
  unsigned n = 1;
  while (n < 16 && (value >> (4 * n)) != 0) n++;
  if (n < digits) n = digits;
  while (n != 0) {
    n--;
    Chr(n < 16 ? kDigits[(value >> (4 * n)) & 0xF] : '0');
  }
  return *this;
}

Line& Line::Bits(uint8_t value) {
  for (int bit = 7; bit >= 0; bit--) Chr((value >> bit) & 1 ? '1' : '0');
  return *this;
}

Line& Line::Text16(Table t, uint64_t offset, uint64_t chars) {
  const String16 text = Measure(t, offset, chars);
  const uint64_t shown = text.length < kPrintedChars ? text.length : kPrintedChars;
  Chr('"');
  Characters(*this, t, offset, shown);
  Chr('"');
  if (shown < text.length) {
    Str(" (and ")
        .Dec(text.length - shown)
        .Str(text.length - shown == 1 ? " more character" : " more characters");
    Str(text.ended ? " not shown)" : " not shown; no zero character)");
  } else if (!text.ended) {
    Str(" (no zero character)");
  }
  return *this;
}

Line& Line::Json16(Table t, uint64_t offset, uint64_t chars) {
  Characters(*this, t, offset, Measure(t, offset, chars).length);
  return *this;
}

void Line::End() {
  Chr('\n');
  Flush();
}

void Line::Flush() {
  if (used_ != 0) sink_.write(sink_.context, buffer_, used_);
  used_ = 0;
}

Rule BrokenRule(Table t) {
  if (t.bytes == nullptr || t.size < kFixedSize) return Rule::FixedPart;
  if (!ArraysFit(t)) return Rule::FeatureArrays;
  if (U32At(t, kVersionOffset) != 3) return Rule::Version;
  const uint32_t role = U32At(t, kRoleOffset);
  if (role < 1 || role > 4) return Rule::Role;
  bool idEnds = false;
  for (uint64_t i = 0; i < kIdChars && !idEnds; i++) idEnds = Char16At(t, kIdOffset + 2 * i) == 0;
  if (!idEnds) return Rule::IdUnterminated;
  const uint64_t errorOffset = kFixedSize + 3 * FeatureBytes(t);
  const uint64_t e = t.size - errorOffset;
  if (e == 0) return Rule::NoErrorArea;
  if (e % 2 != 0) return Rule::OddErrorArea;
  for (uint64_t i = 0; i < e / 2; i++)
    if (Char16At(t, errorOffset + 2 * i) == 0) return Rule::Holds;
  return Rule::ErrorUnterminated;
}

void RuleText(Line& line, Rule rule, Table t) {
  switch (rule) {
    case Rule::Holds:
      line.Str("every rule holds");
      return;
    case Rule::FixedPart:
      line.Str("the table is ").Dec(t.size).Str(" bytes, shorter than its 524-byte fixed part");
      return;
    case Rule::FeatureArrays:
      line.Str("SecurityFeaturesSize ")
          .Dec(FeatureBytes(t))
          .Str(" needs ")
          .Dec(3 * FeatureBytes(t))
          .Str(" bytes of feature arrays, but only ")
          .Dec(t.size - kFixedSize)
          .Str(" bytes follow the fixed part");
      return;
    case Rule::Version:
      line.Str("Version is ").Dec(U32At(t, kVersionOffset)).Str(", not 3");
      return;
    case Rule::Role:
      line.Str("Role is ").Dec(U32At(t, kRoleOffset)).Str(", not 1 to 4");
      return;
    case Rule::IdUnterminated:
      line.Str("ImplementationID has no terminating zero within its 256 characters");
      return;
    case Rule::NoErrorArea:
      line.Str("no room for the error string: the table ends at the feature arrays");
      return;
    case Rule::OddErrorArea:
      line.Str("the error string area is ")
          .Dec(t.size - kFixedSize - 3 * FeatureBytes(t))
          .Str(" bytes, not a whole number of 16-bit characters");
      return;
    case Rule::ErrorUnterminated:
      line.Str("the error string has no terminating zero inside the table");
      return;
  }
  line.Str("an unknown rule");
}

Rule WriteValid(const Sink& sink, const char* indent, Table t, bool sizeConfirmed) {
  const Rule rule = BrokenRule(t);
  Line line(sink, indent);
  line.Str(kValid);
  if (rule != Rule::Holds) {
    line.Str("no: ");
    RuleText(line, rule, t);
  } else if (!sizeConfirmed) {
    line.Str("unconfirmed: every rule holds for these ")
        .Dec(t.size)
        .Str(
            " bytes, but no TABLE line gives the table's size (a dump cut short at a line boundary reads the "
            "same)");
  } else {
    line.Str("yes");
  }
  line.End();
  return rule;
}

void WriteFields(const Sink& sink, const char* indent, Table t) {
  if (t.bytes == nullptr || t.size < kFixedSize) {
    Line(sink, indent).Chr('(').Dec(t.size).Str(" bytes: shorter than the 524-byte fixed part)").End();
    return;
  }
  const uint32_t role = U32At(t, kRoleOffset);
  const uint64_t n = FeatureBytes(t);
  Line(sink, indent).Str("version:           ").Dec(U32At(t, kVersionOffset)).End();
  Line(sink, indent).Str("role:              ").Dec(role).Str(" (").Str(RoleName(role)).Chr(')').End();
  Line(sink, indent).Str("implementation ID: ").Text16(t, kIdOffset, kIdChars).End();
  Line(sink, indent).Str("feature bytes:     ").Dec(n).End();
  if (!ArraysFit(t)) {
    Line(sink, indent).Str("(the feature arrays do not fit in the table's ").Dec(t.size).Str(" bytes)").End();
    return;
  }
  const uint8_t* required = Required(t);
  const uint8_t* implemented = required + n;
  const uint8_t* verified = implemented + n;
  const uint8_t* const arrays[] = {required, implemented, verified};
  Line(sink, indent).Str("byte  required     implemented  verified").End();
  for (uint64_t i = 0; i < n; i++) {
    Line line(sink, indent);
    line.Dec(i, 4);
    for (const uint8_t* array : arrays) line.Str("  ").Hex(array[i], 2).Chr(' ').Bits(array[i]);
    line.End();
  }
  const uint64_t errorOffset = kFixedSize + 3 * n;
  const uint64_t e = t.size - errorOffset;
  Line(sink, indent)
      .Str("error string:      ")
      .Text16(t, errorOffset, e / 2)
      .Str(" (area of ")
      .Dec(e)
      .Str(" bytes at offset ")
      .Dec(errorOffset)
      .Chr(')')
      .End();
  // The reader cannot know the producer's buffer, but an area far larger
  // than its string is worth a word: a size claimed beyond what the
  // producer wrote reads whatever memory follows as the rest of the table.
  const String16 error = Measure(t, errorOffset, e / 2);
  if (error.ended && e - 2 * (error.length + 1) > kUnusedErrorArea) {
    Line(sink, indent)
        .Str("(the error string area holds ")
        .Dec(e)
        .Str(" bytes for a string of ")
        .Dec(error.length)
        .Str(error.length == 1 ? " character" : " characters")
        .Str(": the table's size may be more than its producer wrote)")
        .End();
  }
}

Verdict TableVerdict(Table t) {
  if (U32At(t, kRoleOffset) != 1) return Verdict::NotApplicable;
  const uint64_t n = FeatureBytes(t);
  if (n == 0) return Verdict::NothingToVerify;
  const uint8_t* required = Required(t);
  for (uint64_t i = 0; i < n; i++) {
    if ((required[i] & ~required[n + i]) != 0 || (required[i] & ~required[2 * n + i]) != 0)
      return Verdict::Fail;
  }
  return Verdict::Pass;
}

Verdict WriteVerdict(const Sink& sink, const char* indent, Table t) {
  const Verdict verdict = TableVerdict(t);
  if (verdict == Verdict::Fail) {
    const uint64_t n = FeatureBytes(t);
    const uint8_t* required = Required(t);
    for (uint64_t i = 0; i < n; i++) {
      const uint8_t notImplemented = required[i] & static_cast<uint8_t>(~required[n + i]);
      const uint8_t notVerified = required[i] & static_cast<uint8_t>(~required[2 * n + i]);
      if (notImplemented == 0 && notVerified == 0) continue;
      Line(sink, indent)
          .Str("byte ")
          .Dec(i)
          .Str(": required ")
          .Hex(required[i], 2)
          .Str(", not implemented ")
          .Hex(notImplemented, 2)
          .Str(", not verified ")
          .Hex(notVerified, 2)
          .End();
    }
  }
  Line line(sink, indent);
  line.Str(kVerdict);
  switch (verdict) {
    case Verdict::Pass:
      line.Str("PASS (every required feature implemented and verified)");
      break;
    case Verdict::Fail:
      line.Str("FAIL (required features missing)");
      break;
    case Verdict::NothingToVerify:
      line.Str("NOTHING TO VERIFY (no feature bytes)");
      break;
    case Verdict::NotApplicable:
      line.Str("NOT APPLICABLE (only a platform-reference table states required features)");
      break;
  }
  line.End();
  return verdict;
}

void WriteHex(const Sink& sink, const char* indent, uint64_t index, Table t) {
  for (uint64_t row = 0; row < t.size; row += 16) {
    Line line(sink, indent);
    line.Str("HEX ").Dec(index).Chr(' ').Hex(row, 4).Chr(':');
    for (uint64_t i = row; i < row + 16 && i < t.size; i++) line.Chr(' ').Hex(t.bytes[i], 2);
    line.End();
  }
}

}  // namespace hsti_text
