#include "app/OwnFiles.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace {

// The first absolute one of `beside` (relative to `self`'s folder, when `self` is absolute) and
// then `installed` that access(2) allows for `mode`.
std::optional<std::string> FirstUsable(const std::string& self,
                                       const std::vector<std::filesystem::path>& beside,
                                       const std::vector<std::string>& installed, int mode) {
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path selfPath(self);
  if (selfPath.is_absolute()) {
    for (const std::filesystem::path& relative : beside) {
      candidates.push_back(selfPath.parent_path() / relative);
    }
  }
  candidates.insert(candidates.end(), installed.begin(), installed.end());
  for (const std::filesystem::path& candidate : candidates) {
    if (candidate.is_absolute() && ::access(candidate.c_str(), mode) == 0) {
      return candidate.lexically_normal().string();
    }
  }
  return std::nullopt;
}

}  // namespace

// A part's name beside the program, then in the install's libexec/vintrel beside bin/.
std::vector<std::filesystem::path> Beside(const std::string& name) {
  return {name, std::filesystem::path("..") / "libexec" / "vintrel" / name};
}

std::optional<std::string> FindWindowProgram(const std::string& self,
                                             const std::vector<std::string>& installed) {
  return FirstUsable(self, Beside("vintrel-window"), installed, X_OK);
}

std::optional<std::string> FindHttpServerModule(const std::string& self,
                                                const std::vector<std::string>& installed) {
  return FirstUsable(self, Beside("vintrel-http.so"), installed, R_OK);
}

std::string SelfExecutablePath() {
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  return failed ? std::string() : self.string();
}
