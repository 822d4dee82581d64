#pragma once
// The user's decimal separator, as the C library reads it from LC_ALL / LC_NUMERIC / LANG.
// Read once at start-up (first use) and again by ReadRegionalSettings when the program is told
// that the settings changed. Display and parsing always use the same separator.
// Not thread-safe: the program reads and changes it on its one thread.
#include <string>

// The separator in use (UTF-8; "." or "," in most locales).
const std::string& DecimalSeparator();

// Reads the separator from the environment anew, without touching the global C locale.
void ReadRegionalSettings();

// Sets the separator directly, for tests.
void SetDecimalSeparator(const std::string& separator);
