#pragma once
// One hexadecimal digit's value, as a percent-escape of a URL has two. Header only, so that the
// HTTP server's module, which links no library of the program's, shares it too.

// The value of `c` as a hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}
