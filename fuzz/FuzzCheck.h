#pragma once
// What both fuzz targets share: the separator an input picks, the C locale, and a failed
// property that prints what was expected and aborts, so libFuzzer keeps the input as a crash.
#include <locale.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Bit 0 of an input's first byte: 0 reads and writes with ".", 1 with ",".
inline const char* SeparatorFor(std::uint8_t selector) {
  return (selector & 1) != 0 ? "," : ".";
}

inline locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  if (c == nullptr) {
    std::fprintf(stderr, "fuzz: newlocale(\"C\") failed\n");
    std::abort();
  }
  return c;
}

// Prints the text byte by byte (escaping everything outside printable ASCII), so that a text
// with control bytes or a NUL is shown as it was.
inline std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      out.push_back(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  return out + "\"";
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz: property violated: %s\n", what.c_str());
  std::abort();
}

}  // namespace fuzz
