#pragma once
// The one reader of a password file (MQTT's; InfluxDB's password or token): a regular file or a
// pipe of at most 64 KiB, so that neither a device such as /dev/zero nor a FIFO without a writer
// holds the program up. What it does not check: that the password is the server's.
#include <string>

#include "rtl/Result.h"

struct FilePassword {
  std::string password;
  std::string warning;  // "" when there is nothing to warn of
};

// The first line of the password file at `path` (a CRLF's CR taken off), or what the user is
// told: a file that is missing, a directory, a device such as /dev/zero, one that is empty or
// whose first line is empty or longer than 4 KiB. The warning is set, and the password still
// read, for a regular file that its group or others may read. No message holds the password.
// `what` names the secret in the messages: "cannot read the MQTT password from ...".
Result<FilePassword> ReadPasswordFile(const std::string& path,
                                      const std::string& what = "MQTT password");
