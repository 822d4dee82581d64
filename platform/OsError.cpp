#include "platform/OsError.h"

#include <cstring>

std::string OsErrorText(int error) {
  if (const char* text = strerrordesc_np(error)) {
    return text;
  }
  return "Unknown error " + std::to_string(error);
}
