#include "influx/InfluxSecrets.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The base64 characters that `bytes` alone decide when they stand `offset` (0, 1 or 2) bytes
// into a base64 text: those of the groups of six bits that hold none of the bits before or after.
std::string Base64Within(std::string_view bytes, std::size_t offset) {
  std::string padded(offset, '\0');
  padded += bytes;
  const std::size_t firstBit = offset * 8;
  const std::size_t endBit = padded.size() * 8;
  std::string out;
  for (std::size_t bit = (firstBit + 5) / 6 * 6; bit + 6 <= endBit; bit += 6) {
    unsigned value = 0;
    for (std::size_t b = bit; b < bit + 6; ++b) {
      value = value << 1 | ((static_cast<unsigned char>(padded[b / 8]) >> (7 - b % 8)) & 1u);
    }
    out += kBase64Alphabet[value];
  }
  return out;
}

// `bytes` in base64 with its padding, as the Authorization header has it.
std::string Base64Padded(std::string_view bytes) {
  std::string out = Base64Within(bytes, 0);
  if (const std::size_t tail = bytes.size() % 3; tail != 0) {
    // The last character holds the last bits and zeros.
    const unsigned last = static_cast<unsigned char>(bytes.back());
    out += kBase64Alphabet[tail == 1 ? (last & 3u) << 4 : (last & 15u) << 2];
    out += tail == 1 ? "==" : "=";
  }
  return out;
}

// A character of either base64 alphabet (not the padding).
bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '-' || c == '_';
}

struct Decoding {
  char character;
  std::size_t next;
};

// The one character that an escape at `at` in `text` stands for: "%XX", "+", a JSON escape or
// an HTML entity; none when there is no escape there.
std::optional<Decoding> EscapeAt(std::string_view text, std::size_t at) {
  const auto hexValue = [&text](std::size_t from, std::size_t digits) -> int {
    if (from + digits > text.size()) {
      return -1;
    }
    const char* begin = text.data() + from;
    const char* end = begin + digits;
    int value = 0;
    if (*begin == '-' || *begin == '+' || std::from_chars(begin, end, value, 16).ptr != end) {
      return -1;
    }
    return value;
  };
  switch (text[at]) {
    case '+':
      return Decoding{' ', at + 1};
    case '%':
      if (const int value = hexValue(at + 1, 2); value >= 0) {
        return Decoding{static_cast<char>(value), at + 3};
      }
      return std::nullopt;
    case '\\': {
      if (at + 1 >= text.size()) {
        return std::nullopt;
      }
      const char next = text[at + 1];
      if (next == 'u') {
        if (const int value = hexValue(at + 2, 4); value >= 0 && value < 0x80) {
          return Decoding{static_cast<char>(value), at + 6};
        }
        return std::nullopt;
      }
      const std::string_view plain = "\"\\/'";
      if (plain.find(next) != std::string_view::npos) {
        return Decoding{next, at + 2};
      }
      const std::string_view named = "ntrbf";
      const std::string_view meant = "\n\t\r\b\f";
      if (const std::size_t which = named.find(next); which != std::string_view::npos) {
        return Decoding{meant[which], at + 2};
      }
      return std::nullopt;
    }
    case '&': {
      const std::size_t semicolon = text.find(';', at);
      if (semicolon == std::string_view::npos || semicolon - at > 8) {
        return std::nullopt;
      }
      const std::string_view entity = text.substr(at + 1, semicolon - at - 1);
      const std::pair<std::string_view, char> names[] = {
          {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      for (const auto& [name, character] : names) {
        if (entity == name) {
          return Decoding{character, semicolon + 1};
        }
      }
      int value = -1;
      if (entity.size() >= 2 && entity[0] == '#') {
        const bool hex = entity[1] == 'x' || entity[1] == 'X';
        const std::string_view digits = entity.substr(hex ? 2 : 1);
        int parsed = 0;
        const char* end = digits.data() + digits.size();
        if (!digits.empty() &&
            std::from_chars(digits.data(), end, parsed, hex ? 16 : 10).ptr == end) {
          value = parsed;
        }
      }
      if (value >= 0 && value < 0x80) {
        return Decoding{static_cast<char>(value), semicolon + 1};
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Where a match of `form` that begins at `start` of `text` ends, each character as it is or
// escaped; npos when there is none. `cutShort`: a beginning of `form` at the end of `text` is a
// match to its end.
std::size_t MatchEnd(std::string_view text, std::size_t start, std::string_view form,
                     bool cutShort) {
  // Every place in `text` that the characters matched so far may end at: an escape and the
  // character it stands for may both fit ("%25" and "%").
  std::vector<std::size_t> places{start};
  std::vector<std::size_t> next;
  std::size_t longest = std::string_view::npos;
  for (std::size_t i = 0; i < form.size() && !places.empty(); ++i) {
    next.clear();
    for (const std::size_t place : places) {
      if (place == text.size()) {
        if (cutShort && i > 0) {
          longest = text.size();
        }
        continue;
      }
      if (text[place] == form[i]) {
        next.push_back(place + 1);
      }
      if (const std::optional<Decoding> escape = EscapeAt(text, place)) {
        if (escape->character == form[i]) {
          next.push_back(escape->next);
        }
      } else if (cutShort && i > 0 && text.size() - place < 10 &&
                 std::string_view("%\\&").find(text[place]) != std::string_view::npos) {
        longest = text.size();  // an escape cut off at the end
      }
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    std::swap(places, next);
  }
  for (const std::size_t place : places) {
    if (longest == std::string_view::npos || place > longest) {
      longest = place;
    }
  }
  return longest;
}

}  // namespace

InfluxSecrets::InfluxSecrets(const InfluxSettings& settings) {
  std::vector<std::string> secrets;
  if (!settings.password.empty()) {
    secrets.push_back(settings.password);
    secrets.push_back(settings.user + ":" + settings.password);
    // The Authorization header's value, which a server may encode again.
    secrets.push_back(Base64Padded(secrets.back()));
  }
  if (!settings.token.empty()) {
    secrets.push_back(settings.token);
  }
  for (const std::string& secret : secrets) {
    forms_.push_back({secret, false});
    for (std::size_t offset = 0; offset < 3; ++offset) {
      std::string base64 = Base64Within(secret, offset);
      if (base64.size() < 4) {
        continue;
      }
      forms_.push_back({base64, true});
      std::replace(base64.begin(), base64.end(), '+', '-');
      std::replace(base64.begin(), base64.end(), '/', '_');
      forms_.push_back({std::move(base64), true});
    }
  }
  std::sort(forms_.begin(), forms_.end(),
            [](const Form& a, const Form& b) { return a.text < b.text; });
  forms_.erase(std::unique(forms_.begin(), forms_.end(),
                           [](const Form& a, const Form& b) { return a.text == b.text; }),
               forms_.end());
}

std::string InfluxSecrets::Hidden(std::string_view text, bool cutShort) const {
  if (forms_.empty()) {
    return std::string(text);
  }
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t start = 0; start < text.size(); ++start) {
    const bool escape = std::string_view("%+\\&").find(text[start]) != std::string_view::npos;
    for (const Form& form : forms_) {
      if (!escape && text[start] != form.text.front()) {
        continue;
      }
      std::size_t end = MatchEnd(text, start, form.text, cutShort);
      if (end == std::string_view::npos) {
        continue;
      }
      std::size_t from = start;
      if (form.base64) {
        while (from > 0 && IsBase64Character(text[from - 1])) {
          --from;
        }
        while (end < text.size() && IsBase64Character(text[end])) {
          ++end;
        }
        while (end < text.size() && text[end] == '=') {
          ++end;
        }
      }
      spans.emplace_back(from, end);
    }
  }
  std::sort(spans.begin(), spans.end());
  std::string hidden;
  std::size_t shown = 0;  // the text before it is out
  for (const auto& [from, end] : spans) {
    if (end <= shown) {
      continue;
    }
    if (from >= shown) {
      hidden += text.substr(shown, from - shown);
      hidden += "***";
    }
    shown = end;
  }
  hidden += text.substr(shown);
  return hidden;
}
