#include "platform/SerialAdapters.h"

#include <algorithm>
#include <filesystem>

std::vector<SerialAdapter> ListSerialAdapters(const std::string& directory) {
  std::vector<SerialAdapter> adapters;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(directory, failed)) {
    std::error_code unresolved;
    const std::filesystem::path device = std::filesystem::canonical(entry.path(), unresolved);
    adapters.push_back({entry.path().string(), unresolved ? std::string() : device.string()});
  }
  std::sort(adapters.begin(), adapters.end(), [](const SerialAdapter& a, const SerialAdapter& b) {
    return a.stableName < b.stableName;
  });
  return adapters;
}

std::optional<std::string> StableSerialName(const std::string& device,
                                            const std::string& directory) {
  std::error_code failed;
  const std::filesystem::path node = std::filesystem::canonical(device, failed);
  if (failed) {
    return std::nullopt;
  }
  for (const SerialAdapter& adapter : ListSerialAdapters(directory)) {
    if (!adapter.device.empty() && adapter.device == node.string()) {
      return adapter.stableName;
    }
  }
  return std::nullopt;
}
