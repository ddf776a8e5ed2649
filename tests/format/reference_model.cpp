// The reference model of the formatted text engine (see reference_model.h).
// Each step below follows one rule of the engine's description, in its
// order; nothing is done for speed.
#include "tests/format/reference_model.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "tests/format/status_names.h"

namespace reference {
namespace {

// Field arithmetic in 128 bits: a width or precision of 2^64 - 1 plus a
// prefix cannot wrap.
using Big = unsigned __int128;

constexpr uint64_t kLimit = 1000000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Model {
 public:
  Model(uint64_t bufferSize, const uint64_t* slots, size_t slotCount)
      : room_(bufferSize - 1), slots_(slots), slotCount_(slotCount) {}

  std::string Run(const char* format) {
    size_t i = 0;
    // Stop at the 0, or before a character once every position but the
    // last is filled.
    while (format[i] != 0 && !Full()) {
      char c = format[i];
      if (c == '%') {
        i = Directive(format, i + 1);
      } else if (c == '\n' || c == '\r') {
        std::string text;
        i = LineBreak(format, i, &text);
        for (char t : text) Emit(t);
      } else {
        Emit(c);
        i++;
      }
    }
    return out_;
  }

 private:
  bool Full() const { return out_.size() >= room_; }
  void Emit(char c) {
    if (!Full()) out_.push_back(c);
  }
  void EmitRepeated(char c, Big count) {
    for (Big k = 0; k < count && !Full(); k++) Emit(c);
  }
  uint64_t Argument() { return next_ < slotCount_ ? slots_[next_++] : 0; }

  // LF, LF CR and CR LF give CR LF; a lone CR stays CR. Returns the index
  // behind what was taken.
  static size_t LineBreak(const char* format, size_t i, std::string* text) {
    if (format[i] == '\n') {
      *text = "\r\n";
      return format[i + 1] == '\r' ? i + 2 : i + 1;
    }
    if (format[i + 1] == '\n') {
      *text = "\r\n";
      return i + 2;
    }
    *text = "\r";
    return i + 1;
  }

  // A nested call into the 38-character scratch space.
  static std::string Nested(const char* format, std::initializer_list<uint64_t> values) {
    std::vector<uint64_t> slots(values);
    Model nested(38, slots.data(), slots.size());
    return nested.Run(format);
  }

  static uint64_t Little(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int k = count - 1; k >= 0; k--) value = value << 8 | bytes[k];
    return value;
  }

  // i is just past the "%". Returns the index behind the directive.
  size_t Directive(const char* format, size_t i) {
    bool left = false, sign = false, blank = false, separators = false, wide = false, zero = false;
    bool widthGiven = false, precisionGiven = false, afterDot = false;
    uint64_t width = 0, precision = 1;
    char conversion;
    for (;; i++) {
      char c = format[i];
      if (c == '-') {
        left = true;
      } else if (c == '+') {
        sign = true;
      } else if (c == ' ') {
        blank = true;
      } else if (c == ',') {
        separators = true;
      } else if (c == 'l' || c == 'L') {
        wide = true;
      } else if (c == '.') {
        afterDot = true;
        precisionGiven = true;
      } else if (c == '*') {
        if (afterDot) {
          precision = Argument();
        } else {
          widthGiven = true;
          width = Argument();
        }
      } else if (IsDigit(c)) {
        if (c == '0' && !afterDot) zero = true;
        // A number too large for 64 bits stays at 2^64 - 1.
        Big number = 0;
        for (; IsDigit(format[i]); i++) {
          number = number * 10 + static_cast<unsigned>(format[i] - '0');
          if (number > UINT64_MAX) number = UINT64_MAX;
        }
        i--;
        if (afterDot) {
          precision = static_cast<uint64_t>(number);
        } else {
          widthGiven = true;
          width = static_cast<uint64_t>(number);
        }
      } else {
        conversion = c;
        break;
      }
    }

    // The layout of a field: blanks up to the width, the prefix, then fill
    // (zeros for numbers) from L up to C, the text, and the blanks of a
    // left-justified field. L counts the prefix.
    auto layout = [&](const std::string& prefix, const std::string& text, Big length, Big minimum,
                      bool number) {
      Big c = minimum > length ? minimum : length;
      if (widthGiven && !left && width > c) EmitRepeated(' ', width - c);
      for (char p : prefix) Emit(p);
      EmitRepeated(number ? '0' : ' ', c - length);
      for (Big k = 0; k < length - prefix.size() && !Full(); k++) Emit(text[static_cast<size_t>(k)]);
      if (widthGiven && left && width > c) EmitRepeated(' ', width - c);
    };
    // Text of a conversion other than a number: L at most a given precision.
    auto textField = [&](const std::string& text, Big minimum) {
      Big length = text.size();
      if (precisionGiven && length > precision) length = precision;
      layout("", text, length, minimum, false);
    };
    Big stringMinimum = precisionGiven ? precision : 0;

    switch (conversion) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p': {
        uint64_t value = Argument();
        bool full = wide || conversion == 'p';
        bool negative = false;
        uint64_t magnitude;
        if (conversion == 'd') {
          int64_t s = full ? static_cast<int64_t>(value) : static_cast<int32_t>(static_cast<uint32_t>(value));
          negative = s < 0;
          magnitude = negative ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
        } else {
          magnitude = full ? value : static_cast<uint32_t>(value);
        }
        std::string prefix;
        if (negative) {
          prefix = "-";
        } else if (sign && conversion != 'u' && conversion != 'p') {
          prefix = "+";
        } else if (blank && conversion != 'p') {
          prefix = " ";
        }
        bool decimal = conversion == 'd' || conversion == 'u';
        bool grouped = separators && decimal;
        bool zeroFill = zero || conversion == 'X' || conversion == 'p';
        Big p = precision;
        if (grouped) {
          zeroFill = false;
          p = 1;
        }
        std::string digits;
        if (magnitude != 0 || p != 0) {
          unsigned base = decimal ? 10 : 16;
          do {
            digits.insert(digits.begin(), "0123456789ABCDEF"[magnitude % base]);
            magnitude /= base;
          } while (magnitude != 0);
        }
        if (grouped) {
          std::string withCommas;
          for (size_t k = 0; k < digits.size(); k++) {
            if (k != 0 && (digits.size() - k) % 3 == 0) withCommas += ',';
            withCommas += digits[k];
          }
          digits = withCommas;
        }
        Big length = digits.size() + prefix.size();
        p += prefix.size();
        if (zeroFill && widthGiven && !left && !precisionGiven) p = width;
        layout(prefix, digits, length, p, true);
        return i + 1;
      }
      case 'c': {
        uint64_t character = Argument() & 0xFFFF;
        textField(character == 0 ? std::string() : std::string(1, static_cast<char>(character & 0xFF)),
                  precision);
        return i + 1;
      }
      case 'a': {
        const char* text = reinterpret_cast<const char*>(Argument());
        std::string t;
        if (text == nullptr) {
          t = "<null string>";
        } else {
          for (size_t k = 0; (!precisionGiven || k < precision) && text[k] != 0; k++) t += text[k];
        }
        textField(t, stringMinimum);
        return i + 1;
      }
      case 's':
      case 'S': {
        const uint8_t* text = reinterpret_cast<const uint8_t*>(Argument());
        std::string t;
        if (text == nullptr) {
          t = "<null string>";
        } else {
          for (size_t k = 0; (!precisionGiven || k < precision) && Little(text + 2 * k, 2) != 0; k++) {
            t += static_cast<char>(text[2 * k]);
          }
        }
        textField(t, stringMinimum);
        return i + 1;
      }
      case 'g': {
        const uint8_t* g = reinterpret_cast<const uint8_t*>(Argument());
        std::string t = g == nullptr ? "<null guid>"
                                     : Nested("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                                              {Little(g, 4), Little(g + 4, 2), Little(g + 6, 2), g[8], g[9],
                                               g[10], g[11], g[12], g[13], g[14], g[15]});
        textField(t, precision);
        return i + 1;
      }
      case 't': {
        const uint8_t* t = reinterpret_cast<const uint8_t*>(Argument());
        std::string text = t == nullptr
                               ? "<null time>"
                               : Nested("%02d/%02d/%04d  %02d:%02d", {t[2], t[3], Little(t, 2), t[4], t[5]});
        textField(text, precision);
        return i + 1;
      }
      case 'r': {
        uint64_t status = Argument();
        const uint64_t e = 0x8000000000000000ULL;
        const char* name = nullptr;
        if (status <= 5) name = status_names::kWarnings[status];
        if (status >= (e | 1) && status <= (e | 33)) name = status_names::kErrors[(status & ~e) - 1];
        textField(name != nullptr ? std::string(name) : Nested("%08X", {status}), precision);
        return i + 1;
      }
      case '\n':
      case '\r': {
        std::string text;
        size_t behind = LineBreak(format, i, &text);
        textField(text, precision);
        return behind;
      }
      case 0:
        // The format ends here: no text, minimum 0, and the 0 is left for
        // the main loop.
        textField("", 0);
        return i;
      default:
        textField(std::string(1, conversion), precision);
        return i + 1;
    }
  }

  uint64_t room_;
  const uint64_t* slots_;
  size_t slotCount_;
  size_t next_ = 0;
  std::string out_;
};

}  // namespace

Output Format(bool haveBuffer, uint64_t bufferSize, const char* format, const uint64_t* slots,
              size_t slotCount) {
  if (!haveBuffer || bufferSize == 0 || format == nullptr || bufferSize > kLimit) return {true, ""};
  size_t length = 0;
  while (length <= kLimit && format[length] != 0) length++;
  if (length > kLimit) return {true, ""};
  Model model(bufferSize, slots, slotCount);
  return {false, model.Run(format)};
}

}  // namespace reference
