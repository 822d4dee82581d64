#pragma once
// Where `vintrel` finds the parts of itself that it does not always need: the window's program
// (vintrel-window), which it becomes by exec, and the HTTP server's module (vintrel-http.so),
// which it loads for --http. Each is looked for beside its own executable (a build), then where
// an install under any prefix puts it relative to that executable, then at the path it was
// installed to. Never by the current directory, PATH or the environment, so a file that someone
// left in the folder where vintrel is started is neither run nor loaded.
//
// NOTE: a candidate counts when it is usable for this user (access X_OK for the program, R_OK
// for the module) at the time of the look; it may still be replaced before the exec or the load.
#include <optional>
#include <string>
#include <vector>

// The first executable of: `self`'s folder / vintrel-window, `self`'s folder /
// ../libexec/vintrel/vintrel-window, then each of `installed`. `self` is the real path of the
// running program (from /proc/self/exe), empty when it is not known; it and every candidate are
// used only when absolute. Nothing when none is found.
std::optional<std::string> FindWindowProgram(const std::string& self,
                                             const std::vector<std::string>& installed);

// The first readable of: `self`'s folder / vintrel-http.so, `self`'s folder /
// ../libexec/vintrel/vintrel-http.so, then each of `installed`; as FindWindowProgram otherwise.
std::optional<std::string> FindHttpServerModule(const std::string& self,
                                                const std::vector<std::string>& installed);

// The running program's real path from /proc/self/exe; empty when /proc is not there.
std::string SelfExecutablePath();
