#include "rtl/RegionalSettings.h"

#include <langinfo.h>
#include <locale.h>

namespace {

// The separator in use and whether it has been read yet; ReadRegionalSettings and
// SetDecimalSeparator both mark it read.
struct SeparatorState {
  std::string separator = ".";
  bool read = false;
};

SeparatorState& State() {
  static SeparatorState state;
  return state;
}

}  // namespace

const std::string& DecimalSeparator() {
  if (!State().read) {
    ReadRegionalSettings();
  }
  return State().separator;
}

// Resolves LC_NUMERIC from the environment into a private locale object, so the global C locale
// is neither consulted nor changed. A locale the C library cannot load, or one without a radix
// character, gives ".".
void ReadRegionalSettings() {
  std::string separator = ".";
  locale_t numeric = newlocale(LC_NUMERIC_MASK, "", nullptr);
  if (numeric != nullptr) {
    const char* radix = nl_langinfo_l(RADIXCHAR, numeric);
    if (radix != nullptr && *radix != '\0') {
      separator = radix;
    }
    freelocale(numeric);
  }
  SetDecimalSeparator(separator);
}

void SetDecimalSeparator(const std::string& separator) {
  State().separator = separator;
  State().read = true;
}
