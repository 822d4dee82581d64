#include "notify/StatusSink.h"

#include <algorithm>

#include "rtl/PointDecimal.h"
#include "rtl/PrintableText.h"

void StatusSink::Take(const RecordSample& sample) {
  // The line is one line of the manager's protocol, so a name cannot break it.
  const std::string name = PrintableText(sample.probe.empty() ? sample.device : sample.probe);
  std::string reading =
      PointDecimalText(FromCelsius(sample.temperatureCelsius, unit_), 2) + " " + UnitSymbol(unit_);
  auto at = std::find_if(latest_.begin(), latest_.end(),
                         [&name](const auto& probe) { return probe.first == name; });
  if (at == latest_.end()) {
    latest_.emplace_back(name, std::move(reading));
  } else if (at->second != reading) {
    at->second = std::move(reading);
  } else {
    return;
  }
  line_.clear();
  for (const auto& [probe, shown] : latest_) {
    line_ += (line_.empty() ? "" : ", ") + probe + " " + shown;
  }
  if (show_) {
    show_(line_);
  }
}
