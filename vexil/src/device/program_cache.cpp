#include "vexil/src/device/program_cache.h"

namespace vexil {

void ProgramCache::startup_complete() {
  if (startup_complete_ || !observer_) return;
  std::vector<std::shared_ptr<const ProgramBinary>> linked;
  for (const auto& [digest, entry] : entries_) {
    if (entry.linked) linked.push_back(entry.binary);
  }
  observer_->save_binaries(linked);
  startup_complete_ = true;
}

}  // namespace vexil
