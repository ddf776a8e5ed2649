// The words of text/hsti_text.h as strings, and the table as JSON.
#include "text/table_text.h"

namespace hsti_tools {
namespace {

using hsti_text::Table;

Table View(const Bytes& t) { return {t.data(), t.size()}; }

void Append(void* context, const char* text, size_t length) {
  static_cast<std::string*>(context)->append(text, length);
}

// A sink that appends to `out`.
hsti_text::Sink Into(std::string& out) { return {Append, &out}; }

// The characters of a 16-bit string as JSON string content.
std::string Json16(const Bytes& t, uint64_t offset, uint64_t chars) {
  std::string text;
  const hsti_text::Sink sink = Into(text);
  {
    hsti_text::Line line(sink, "");
    line.Json16(View(t), offset, chars);
    line.End();
  }
  text.pop_back();  // the line's end
  return "\"" + text + "\"";
}

bool Ends16(const Bytes& t, uint64_t offset, uint64_t chars) {
  for (uint64_t i = 0; i < chars && offset + 2 * i + 1 < t.size(); i++)
    if (hsti_text::Char16At(View(t), offset + 2 * i) == 0) return true;
  return false;
}

// A feature byte as the text shows it: two hex digits, as a JSON string.
std::string JsonByte(uint8_t byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  return std::string("\"") + kDigits[byte >> 4] + kDigits[byte & 0xF] + "\"";
}

std::string JsonArray(const uint8_t* bytes, uint64_t n) {
  std::string out = "[";
  for (uint64_t i = 0; i < n; i++) out += (i == 0 ? "" : ", ") + JsonByte(bytes[i]);
  return out + "]";
}

// A verdict in the words of the text's verdict line (there in capitals).
const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Pass:
      return "pass";
    case Verdict::Fail:
      return "fail";
    case Verdict::NothingToVerify:
      return "nothing to verify";
    case Verdict::NotApplicable:
      return "not applicable";
  }
  return "unknown";
}

}  // namespace

std::string BrokenTableRule(const Bytes& t) {
  const hsti_text::Rule rule = hsti_text::BrokenRule(View(t));
  if (rule == hsti_text::Rule::Holds) return "";
  std::string text;
  const hsti_text::Sink sink = Into(text);
  {
    hsti_text::Line line(sink, "");
    hsti_text::RuleText(line, rule, View(t));
    line.End();
  }
  text.pop_back();
  return text;
}

std::string ValidText(const Bytes& t, const std::string& indent, bool sizeConfirmed) {
  std::string out;
  (void)hsti_text::WriteValid(Into(out), indent.c_str(), View(t), sizeConfirmed);
  return out;
}

std::string DecodedTableText(const Bytes& t, const std::string& indent) {
  std::string out;
  hsti_text::WriteFields(Into(out), indent.c_str(), View(t));
  return out;
}

Verdict TableVerdict(const Bytes& t, const std::string& indent, std::string* text) {
  return hsti_text::WriteVerdict(Into(*text), indent.c_str(), View(t));
}

std::string HexTableText(const Bytes& t, unsigned index, const std::string& indent) {
  std::string out;
  hsti_text::WriteHex(Into(out), indent.c_str(), index, View(t));
  return out;
}

std::string TableJson(const Bytes& t, const TableSource& source) {
  using namespace hsti_text;
  std::string out = "{\n";
  const auto member = [&out](const char* name, const std::string& value) {
    out += std::string("  \"") + name + "\": " + value + ",\n";
  };
  const std::string broken = BrokenTableRule(t);
  const bool holds = broken.empty();
  member("source", std::string("\"") + source.kind + "\"");
  member("table_index", source.index < 0 ? "null" : std::to_string(source.index));
  member("size", std::to_string(t.size()));
  member("size_confirmed", source.sizeConfirmed ? "true" : "false");
  member("rule_holds", holds ? "true" : "false");
  member("broken_rule", holds ? "null" : "\"" + broken + "\"");
  member("valid", holds && source.sizeConfirmed ? "true" : "false");

  const bool fixed = t.size() >= kFixedSize;
  const uint64_t n = fixed ? U32At(View(t), kFeatureSizeOffset) : 0;
  const bool arrays = fixed && (t.size() - kFixedSize) / 3 >= n;
  const auto field = [&](const char* name, bool present, const std::string& value) {
    member(name, present ? value : "null");
  };
  const uint32_t role = fixed ? U32At(View(t), kRoleOffset) : 0;
  field("version", fixed, fixed ? std::to_string(U32At(View(t), kVersionOffset)) : "");
  field("role", fixed, std::to_string(role));
  field("role_name", fixed, std::string("\"") + RoleName(role) + "\"");
  field("implementation_id", fixed, fixed ? Json16(t, kIdOffset, kIdChars) : "");
  field("implementation_id_terminated", fixed, Ends16(t, kIdOffset, kIdChars) ? "true" : "false");
  field("feature_bytes", fixed, std::to_string(n));
  const uint8_t* required = t.data() + kFixedSize;
  field("required", arrays, arrays ? JsonArray(required, n) : "");
  field("implemented", arrays, arrays ? JsonArray(required + n, n) : "");
  field("verified", arrays, arrays ? JsonArray(required + 2 * n, n) : "");
  const uint64_t errorOffset = kFixedSize + 3 * n;
  const uint64_t e = arrays ? t.size() - errorOffset : 0;
  field("error_string", arrays, arrays ? Json16(t, errorOffset, e / 2) : "");
  field("error_string_terminated", arrays, Ends16(t, errorOffset, e / 2) ? "true" : "false");
  field("error_string_offset", arrays, std::to_string(errorOffset));
  field("error_string_area", arrays, std::to_string(e));

  if (!holds) {
    member("verdict", "null");
    out += "  \"missing\": null\n}\n";
    return out;
  }
  const Verdict verdict = hsti_text::TableVerdict(View(t));
  member("verdict", std::string("\"") + VerdictName(verdict) + "\"");
  std::string missing;
  if (verdict == Verdict::Fail) {
    for (uint64_t i = 0; i < n; i++) {
      const uint8_t notImplemented = required[i] & static_cast<uint8_t>(~required[n + i]);
      const uint8_t notVerified = required[i] & static_cast<uint8_t>(~required[2 * n + i]);
      if (notImplemented == 0 && notVerified == 0) continue;
      missing += std::string(missing.empty() ? "\n" : ",\n") + "    {\"byte\": " + std::to_string(i) +
                 ", \"required\": " + JsonByte(required[i]) +
                 ", \"not_implemented\": " + JsonByte(notImplemented) +
                 ", \"not_verified\": " + JsonByte(notVerified) + "}";
    }
  }
  out += "  \"missing\": [" + missing + (missing.empty() ? "]\n" : "\n  ]\n") + "}\n";
  return out;
}

}  // namespace hsti_tools
