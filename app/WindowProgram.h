#pragma once
// Where `vintrel` finds the window's program (vintrel-window), which it becomes by exec: beside
// its own executable (a build) or at ../libexec/vintrel/ from it (an install under any prefix),
// and else at the path it was installed to. Never by the current directory or PATH, so a
// vintrel-window that someone left in the folder where vintrel is started is not run.
//
// NOTE: a candidate counts when it is executable for this user (access X_OK) at the time of the
// look; it may still be replaced before the exec.
#include <optional>
#include <string>
#include <vector>

// The first executable of: `self`'s folder / vintrel-window, `self`'s folder /
// ../libexec/vintrel/vintrel-window, then each of `installed`. `self` is the real path of the
// running program (from /proc/self/exe), empty when it is not known; it and every candidate are
// used only when absolute. Nothing when none is found.
std::optional<std::string> FindWindowProgram(const std::string& self,
                                             const std::vector<std::string>& installed);

// The running program's real path from /proc/self/exe; empty when /proc is not there.
std::string SelfExecutablePath();
