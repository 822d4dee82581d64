#pragma once
// Text that came from outside the program (a file's line, a process's name, a path, an argument)
// made safe to print on a terminal: a control character or a byte that is not UTF-8 would move
// the cursor, change colours or retitle the window when written raw. PrintableText writes each
// such byte as \xNN and keeps every other character, "°" and "µ" among them; a long text is cut
// to a length that a message can hold, and says how long it was.
//
// NOTE: only what the terminal would act on is escaped; a backslash stays as it is, so the result
// is for reading, not for reading back.
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kWholeText = static_cast<std::size_t>(-1);

// `text` with each C0 control (0x00-0x1F, a tab and a line break among them), DEL (0x7F), C1
// control (U+0080-U+009F) and byte that is not part of well-formed UTF-8 written as \xNN (upper
// case hex). When `text` has more than `limit` bytes, only the characters in its first `limit`
// bytes are kept (never half a character) and "... (N bytes)" follows them.
std::string PrintableText(std::string_view text, std::size_t limit = kWholeText);

// The length of the well-formed UTF-8 sequence that `text` begins with: 1 for an ASCII byte, 2 to
// 4 for a multi-byte character, 0 for none (an empty text, a stray continuation byte, an overlong
// form, a surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8SequenceLength(std::string_view text);
