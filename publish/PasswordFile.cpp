#include "publish/PasswordFile.h"

#include <cstdio>
#include <utility>

#include "platform/OsError.h"
#include "platform/TextFile.h"
#include "rtl/PrintableText.h"

Result<FilePassword> ReadPasswordFile(const std::string& path, const std::string& what) {
  // A password is one short line; a pipe is taken, for `--mqtt-password-file <(pass show mqtt)`.
  constexpr TextFile::Limits kLimits{64 << 10, 4096, true};
  const std::string shown = PrintableText(path);
  const std::string cannot = "cannot read the " + what + " from " + shown + ": ";
  const TextFile::Opened opened = TextFile::Open(path, kLimits);
  if (!opened.file) {
    return Failure{cannot + TextFileOpenProblem(opened, kLimits)};
  }
  std::string line;
  switch (opened.file->Next(line)) {
    case TextFile::Read::kLine:
      break;
    case TextFile::Read::kEnd:
      return Failure{cannot + "the file is empty"};
    case TextFile::Read::kTooLong:
      return Failure{cannot + "its first line is longer than " + ByteCountText(kLimits.maxLine)};
    case TextFile::Read::kTooLarge:
      return Failure{cannot + "it holds more than " + ByteCountText(kLimits.maxSize)};
    case TextFile::Read::kFailed:
      return Failure{cannot + OsErrorText(opened.file->Error())};
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.empty()) {
    return Failure{cannot + "its first line is empty"};
  }
  FilePassword read;
  if (opened.kind == TextFile::Kind::kRegular && (opened.permissions & 077u) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", opened.permissions);
    read.warning = "the " + what + " file " + shown + " can be read by " +
                   ((opened.permissions & 070u) != 0 && (opened.permissions & 07u) != 0
                        ? "its group and by others"
                    : (opened.permissions & 070u) != 0 ? "its group"
                                                       : "others") +
                   " (mode " + mode + "); make it yours alone with chmod 600 " + shown;
  }
  read.password = std::move(line);
  return read;
}
