#include "kep/sysutils.h"

#include <utility>

namespace kep {

int32_t Win32Platform = 2;

Exception::Exception(std::u16string message)
    : message_(std::move(message)), utf8_(ToUtf8(message_)) {}

Exception::Exception(std::string_view utf8Message) : Exception(FromUtf8(utf8Message)) {}

void Exception::SetMessage(std::u16string message) {
  utf8_ = ToUtf8(message);
  message_ = std::move(message);
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t cp) {
  auto byte = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// How a well-formed sequence may go on after its lead byte: the number of
// continuation bytes and the range allowed for the first of them (the later
// ones are always 80..BF). The narrowed ranges exclude overlong forms,
// surrogates and code points above U+10FFFF. count 0: not a lead byte.
struct LeadByte {
  int count;
  unsigned char low;
  unsigned char high;
};

constexpr LeadByte ClassifyLead(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// An ill-formed sequence becomes one U+FFFD per maximal subpart (the longest
// prefix of a well-formed sequence), as the Unicode standard recommends.
std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) {
      out.push_back(lead);
      continue;
    }
    LeadByte expect = ClassifyLead(lead);
    if (expect.count == 0) {
      out.push_back(kReplacement);
      continue;
    }
    char32_t cp = lead & (0x3Fu >> expect.count);
    int taken = 0;
    for (; taken < expect.count && i < text.size(); ++taken) {
      const auto next = static_cast<unsigned char>(text[i]);
      if (next < expect.low || next > expect.high) break;
      cp = (cp << 6) | (next & 0x3Fu);
      ++i;
      expect.low = 0x80;
      expect.high = 0xBF;
    }
    AppendUtf16(out, taken == expect.count ? cp : kReplacement);
  }
  return out;
}

std::u16string IntToStr(int64_t value) {
  // The magnitude is taken unsigned, so that INT64_MIN has one too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char16_t digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::u16string out;
  if (value < 0) out.push_back(u'-');
  while (count > 0) out.push_back(digits[--count]);
  return out;
}

}  // namespace kep
