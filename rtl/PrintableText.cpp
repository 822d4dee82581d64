#include "rtl/PrintableText.h"

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t SequenceLength(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

void AppendEscaped(std::string& out, unsigned char byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  return static_cast<unsigned char>(text[0]) < 0x80 ? 1 : SequenceLength(text);
}

std::string PrintableText(std::string_view text, std::size_t limit) {
  const bool cut = text.size() > limit;
  const std::string_view kept = cut ? text.substr(0, limit) : text;
  std::string out;
  out.reserve(kept.size() + 16);
  std::size_t i = 0;
  while (i < kept.size()) {
    const auto byte = static_cast<unsigned char>(kept[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        AppendEscaped(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const std::size_t length = SequenceLength(kept.substr(i));
    if (length == 0 && cut && SequenceLength(text.substr(i)) != 0) {
      break;  // a character that the limit cuts in two is left out whole
    }
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(kept[i + 1]) <= 0x9F;
    if (length == 0 || c1) {
      const std::size_t escaped = c1 ? 2 : 1;
      for (std::size_t k = 0; k < escaped; ++k) {
        AppendEscaped(out, static_cast<unsigned char>(kept[i + k]));
      }
      i += escaped;
      continue;
    }
    out.append(kept.substr(i, length));
    i += length;
  }
  if (cut) {
    out += "... (" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}
