// The store of linked program binaries that the renderer options may hand to the device. How
// binaries are persisted and loaded is up to the observer, an outside component.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/hash.h"
#include "vexil_build/src/shader.h"

namespace vexil {

// A linked program's binary with the digest of the sources it was made from.
struct ProgramBinary {
  std::vector<uint8_t> bytes;
  uint32_t format = 0;
  build::ProgramSourceDigest digest;
};

class ProgramCache;

class ProgramCacheObserver {
 public:
  virtual ~ProgramCacheObserver() = default;
  virtual void save_binaries(const std::vector<std::shared_ptr<const ProgramBinary>>& binaries) = 0;
  // May insert an entry for `digest` into `cache`.
  virtual void load_binary(const build::ProgramSourceDigest& digest, ProgramCache& cache) = 0;
  virtual void binary_failed(const ProgramBinary& binary) = 0;
};

struct ProgramCacheEntry {
  std::shared_ptr<const ProgramBinary> binary;
  bool linked = false;
};

class ProgramCache {
 public:
  explicit ProgramCache(std::unique_ptr<ProgramCacheObserver> observer = nullptr)
      : observer_(std::move(observer)) {}

  HashMap<build::ProgramSourceDigest, ProgramCacheEntry>& entries() { return entries_; }
  const HashMap<build::ProgramSourceDigest, ProgramCacheEntry>& entries() const { return entries_; }
  ProgramCacheObserver* observer() const { return observer_.get(); }
  bool is_startup_complete() const { return startup_complete_; }

  // Once per cache, and only with an observer: hands it the binaries of every linked entry.
  void startup_complete();

 private:
  HashMap<build::ProgramSourceDigest, ProgramCacheEntry> entries_;
  std::unique_ptr<ProgramCacheObserver> observer_;
  bool startup_complete_ = false;
};

}  // namespace vexil
