#include "app/WindowProgram.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

std::optional<std::string> FindWindowProgram(const std::string& self,
                                             const std::vector<std::string>& installed) {
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path selfPath(self);
  if (selfPath.is_absolute()) {
    const std::filesystem::path folder = selfPath.parent_path();
    candidates.push_back(folder / "vintrel-window");
    candidates.push_back(folder / ".." / "libexec" / "vintrel" / "vintrel-window");
  }
  candidates.insert(candidates.end(), installed.begin(), installed.end());
  for (const std::filesystem::path& candidate : candidates) {
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.lexically_normal().string();
    }
  }
  return std::nullopt;
}

std::string SelfExecutablePath() {
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  return failed ? std::string() : self.string();
}
