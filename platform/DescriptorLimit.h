#pragma once
// The process's limit of open files (RLIMIT_NOFILE). A service manager and a login shell start a
// program with a soft limit of 1,024 under a far higher hard one, for the sake of programs that
// still use select(); a program that holds network connections raises its own soft limit to the
// hard one, so that clients which hold connections run the other outputs out of descriptors
// only much later, if at all.
#include <cstdint>

// Sets the soft limit of open files to the hard one (to 1,048,576, the kernel's usual most, when
// the hard one is unlimited). Returns 0, also when it was there already, or the errno of
// getrlimit or setrlimit (EPERM: the kernel allows less than the hard limit, fs.nr_open). `soft`
// is the soft limit in force afterwards, whether or not it was raised.
int RaiseDescriptorLimit(std::uint64_t& soft);
