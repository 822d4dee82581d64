#pragma once
// How many descriptors this process holds, from /proc/self/fd; -1 when that cannot be read. The
// directory stream's own descriptor is counted every time, so two counts compare.
int OpenDescriptorCount();
