#include "platform/DescriptorLimit.h"

#include <sys/resource.h>

#include <cerrno>

int RaiseDescriptorLimit(std::uint64_t& soft) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
    soft = 0;
    return errno;
  }
  soft = files.rlim_cur;
  const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : files.rlim_max;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur >= wanted) {
    return 0;
  }
  files.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    return errno;
  }
  soft = wanted;
  return 0;
}
