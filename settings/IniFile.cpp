#include "settings/IniFile.h"

#include <cerrno>

#include "platform/OsError.h"
#include "platform/TextFile.h"
#include "rtl/PrintableText.h"

namespace {

// A file written by hand is a few lines: one of a megabyte, or a line of 4 KiB, is some other
// file.
constexpr TextFile::Limits kLimits{1 << 20, 4096, false};

// How much of a bad line a message repeats.
constexpr std::size_t kShownText = 80;

constexpr const char* kBlanks = " \t\r";

std::string Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

// `text` up to its first '#' or ';' that follows a blank.
std::string_view WithoutTrailingComment(std::string_view text) {
  for (std::size_t at = 1; at < text.size(); ++at) {
    if ((text[at] == '#' || text[at] == ';') && (text[at - 1] == ' ' || text[at - 1] == '\t')) {
      return text.substr(0, at);
    }
  }
  return text;
}

// The section header that the whole line `text` (without the blanks around it) is, with what
// may follow it: "[" up to a "]" after which only blanks stand, or with `trailingComments` a
// comment; the first such "]" ends it, so a name may hold "]", "=", "#" and ";" ("[a] # b]" is
// [a] with a comment, "[Room #2]" and "[x=1]" are what they say). Empty when it is none.
std::string_view SectionHeader(std::string_view text, bool trailingComments) {
  if (text.size() < 2 || text.front() != '[') {
    return {};
  }
  for (std::size_t close = text.find(']'); close != std::string_view::npos;
       close = text.find(']', close + 1)) {
    const std::string_view rest = text.substr(close + 1);
    const std::size_t next = rest.find_first_not_of(kBlanks);
    if (next == std::string_view::npos ||
        (trailingComments && next > 0 && (rest[next] == '#' || rest[next] == ';'))) {
      return text.substr(0, close + 1);
    }
  }
  return {};
}

// What `line` (not empty, not a comment) is.
void Classify(IniLine& line) {
  const std::size_t equals = line.text.find('=');
  if (line.text.size() >= 2 && line.text.front() == '[' && line.text.back() == ']') {
    line.kind = IniLine::Kind::kSection;
    line.key = line.text.substr(1, line.text.size() - 2);
  } else if (equals != std::string::npos) {
    line.kind = IniLine::Kind::kPair;
    line.key = Trimmed(std::string_view(line.text).substr(0, equals));
    line.value = Trimmed(std::string_view(line.text).substr(equals + 1));
  }
}

}  // namespace

Result<> ReadIniFile(const std::string& path, const IniFileOptions& options,
                     const std::function<Result<>(const IniLine& line)>& take) {
  const std::string shownPath = PrintableText(path);
  const TextFile::Opened opened = TextFile::Open(path, kLimits);
  if (opened.error == ENOENT && options.missingIsEmpty) {
    return {};
  }
  if (!opened.file) {
    return Failure{shownPath + ": cannot be read: " + TextFileOpenProblem(opened, kLimits)};
  }
  std::string text;
  for (int number = 1;; ++number) {
    const TextFile::Read read = opened.file->Next(text);
    const std::string where = shownPath + ":" + std::to_string(number) + ": ";
    if (read == TextFile::Read::kEnd) {
      return {};
    }
    if (read == TextFile::Read::kTooLong) {
      return Failure{where + "the line is longer than " + ByteCountText(kLimits.maxLine) +
                     "; is this " + options.fileKind + "?"};
    }
    if (read == TextFile::Read::kTooLarge) {
      return Failure{shownPath + ": cannot be read: it holds more than " +
                     ByteCountText(kLimits.maxSize)};
    }
    if (read == TextFile::Read::kFailed) {
      return Failure{shownPath + ": cannot be read: " + OsErrorText(opened.file->Error())};
    }
    IniLine line;
    const std::string whole = Trimmed(text);
    line.text = SectionHeader(whole, options.trailingComments);
    if (line.text.empty()) {
      line.text = Trimmed(options.trailingComments ? WithoutTrailingComment(text) : text);
    }
    if (line.text.empty() || line.text.front() == '#' || line.text.front() == ';') {
      continue;
    }
    line.number = number;
    line.where = where;
    Classify(line);
    if (Result<> taken = take(line); !taken) {
      return taken;
    }
  }
}

std::string IniText(std::string_view text) {
  return PrintableText(text, kShownText);
}
