// The store of linked program binaries that the renderer options may hand to the device. How
// binaries are persisted and loaded is up to the observer, an outside component.
//
// The entries are shared by reference count but used on one thread only. Access goes through
// scoped guards: any number of readers, or one writer. Reading while the entries are being
// changed, or changing them while they are read or changed, is fatal. The device never holds a
// guard while it calls the observer, so an observer may use the cache from its callbacks.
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
  using Entries = HashMap<build::ProgramSourceDigest, ProgramCacheEntry>;

  // Read access for the guard's lifetime.
  class ReadGuard {
   public:
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { cache_.readers_ -= 1; }
    const Entries& operator*() const { return cache_.entries_; }
    const Entries* operator->() const { return &cache_.entries_; }

   private:
    friend class ProgramCache;
    explicit ReadGuard(const ProgramCache& cache);
    const ProgramCache& cache_;
  };

  // Exclusive write access for the guard's lifetime.
  class WriteGuard {
   public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { cache_.writing_ = false; }
    Entries& operator*() const { return cache_.entries_; }
    Entries* operator->() const { return &cache_.entries_; }

   private:
    friend class ProgramCache;
    explicit WriteGuard(ProgramCache& cache);
    ProgramCache& cache_;
  };

  explicit ProgramCache(std::unique_ptr<ProgramCacheObserver> observer = nullptr)
      : observer_(std::move(observer)) {}
  ProgramCache(const ProgramCache&) = delete;
  ProgramCache& operator=(const ProgramCache&) = delete;

  // Fatal while the entries are being changed.
  ReadGuard read() const { return ReadGuard(*this); }
  // Fatal while the entries are read or changed.
  WriteGuard write() { return WriteGuard(*this); }

  // Momentary access, checked at the call like `write()` and `read()`; the reference must not be
  // kept across anything that may use the cache.
  Entries& entries();
  const Entries& entries() const;

  // Each holds a guard only for its own duration.
  bool contains(const build::ProgramSourceDigest& digest) const;
  // The entry's binary, or null without one.
  std::shared_ptr<const ProgramBinary> binary(const build::ProgramSourceDigest& digest) const;
  // Adds or replaces the entry of `digest`.
  void insert(const build::ProgramSourceDigest& digest, std::shared_ptr<const ProgramBinary> binary,
              bool linked);
  // Marks an existing entry linked; nothing without one.
  void set_linked(const build::ProgramSourceDigest& digest);

  ProgramCacheObserver* observer() const { return observer_.get(); }
  bool is_startup_complete() const { return startup_complete_; }

  // Once per cache, and only with an observer: hands it the binaries of every linked entry.
  void startup_complete();

 private:
  void check_readable() const;
  void check_writable() const;

  Entries entries_;
  std::unique_ptr<ProgramCacheObserver> observer_;
  bool startup_complete_ = false;
  mutable uint32_t readers_ = 0;
  mutable bool writing_ = false;
};

}  // namespace vexil
