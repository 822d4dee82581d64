#pragma once
// The OS's reason for an errno, as the user is told it.
#include <string>

// The description of `error` in English whatever the locale (strerror would translate it);
// "Unknown error N" for a number the C library does not know.
std::string OsErrorText(int error);
