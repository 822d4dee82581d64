#pragma once
// The desktop user's settings file, $XDG_CONFIG_HOME/vintrel/vintrel.conf (~/.config when unset):
// INI lines `key = value` naming the window's usual options once, so that a user who always
// measures on the same adapter need not say so on every command line. The keys are com1, com2,
// record, mqtt, chart and reconnect (the last two true or false); '#' and ';' begin comment
// lines; a [vintrel] section header is allowed. Pure C++: the command line turns each setting into
// its option, and an option given on the command line wins.
#include <string>
#include <vector>

#include "rtl/Result.h"

struct Setting {
  std::string key;
  std::string value;
  int line = 0;  // where it stands in the file, for messages
};

// The file's path from XDG_CONFIG_HOME and HOME (either may be null or empty); "" when neither
// gives one.
std::string SettingsPath(const char* xdgConfigHome, const char* home);

// Reads `path`. A missing file is no settings at all (none). A failure as "<path>:<line>: ...", for
// a line that is not `key = value`, an unknown key, a value that is empty, a chart or reconnect
// that is not true/false, or a line longer than 4 KiB; or "<path>: cannot be read: ..." for a file
// that cannot be opened or read, that is not a regular file (a directory, a FIFO, a device such as
// /dev/zero), or that holds more than 1 MiB. Text from the file is repeated in a message with its
// control characters escaped, and cut to 80 bytes.
Result<std::vector<Setting>> ReadSettings(const std::string& path);

// The option that a setting stands for: {"--com1=/dev/ttyUSB0"}, {"--chart"} for chart = true,
// {} for chart = false, and reconnect likewise.
std::vector<std::string> SettingArguments(const Setting& setting);
