#pragma once
// The lines of a small INI file that a user writes by hand (the settings file, a probes file),
// read one at a time, so that each caller judges them in the file's order and the first bad line
// is the one its message names. A line is, after the blanks (space, tab, a CR) around it are
// dropped:
//   empty, or a comment line beginning with '#' or ';'   (skipped)
//   [name]        a line that begins with '[' and ends with ']' (before a trailing comment, see
//                 below): a section header; the name is the text between the brackets as it
//                 stands, '=', ']', '#' and ';' among it (" a " keeps its blanks, so that the
//                 caller decides what a name may be)
//   key = value   any other line with a '=': the key is what stands before the first '=', the
//                 value what follows it, each without the blanks around it (either may be empty)
//   anything else (kOther), which the caller refuses in its own words.
// With `trailingComments`, a '#' or ';' that follows a blank begins a comment that runs to the
// end of the line ("a = 1  # one" is a = 1); one inside a word stays (a path's "#2"). A section
// header ends at the first ']' that only blanks or such a comment follow, so "[Room #2]" is the
// section "Room #2" and "[attic]  # the loft" the section "attic".
//
// The file is opened as a TextFile: only a regular file is read, of at most 1 MiB, in lines of at
// most 4 KiB. Nothing here knows a key: which keys and sections mean something is the caller's.
#include <functional>
#include <string>
#include <string_view>

#include "rtl/Result.h"

struct IniLine {
  enum class Kind { kPair, kSection, kOther };
  Kind kind = Kind::kOther;
  std::string key;    // a pair's key, or a section's name
  std::string value;  // a pair's value
  std::string text;   // the whole line without its blanks around it (or its trailing comment)
  int number = 0;     // from 1
  std::string where;  // "<path>:<number>: ", the path with its control characters escaped
};

struct IniFileOptions {
  // Ends the message of a line longer than 4 KiB: "is this <fileKind>?" ("the settings file").
  const char* fileKind = "the file";
  bool missingIsEmpty = false;  // a path that names nothing is a file without lines
  bool trailingComments = false;
};

// Reads `path` and hands each line that is not empty or a comment to `take`, in order, until one
// fails. Fails with the first failure of `take`; "<path>:<line>: the line is longer than 4 KiB;
// is this <fileKind>?"; or "<path>: cannot be read: ..." for a file that cannot be opened or
// read (a missing one too, unless `missingIsEmpty`), that is not a regular file (a directory, a
// FIFO, a device such as /dev/zero), or that holds more than 1 MiB.
Result<> ReadIniFile(const std::string& path, const IniFileOptions& options,
                     const std::function<Result<>(const IniLine& line)>& take);

// Text from the file as a message repeats it: control characters escaped, cut to 80 bytes.
std::string IniText(std::string_view text);
