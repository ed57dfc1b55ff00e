/*
 * Holds program binaries keyed by source digest and checks at run time that reading and changing
 * them do not overlap. Guards count readers or flag the one writer. Lookups and updates each take
 * a guard for their own duration, so an update is fatal while any guard is alive, and a lookup
 * while a WriteGuard is.
 */
#include "vexil/src/device/program_cache.h"

#include <utility>

#include "base/fatal.h"

namespace vexil {

ProgramCache::ReadGuard::ReadGuard(const ProgramCache& cache) : cache_(cache) {
  cache_.check_readable();
  // Readers nest: with two live guards the count is 2, and write() stays fatal until both
  // destructors have run.
  cache_.readers_ += 1;
}

ProgramCache::WriteGuard::WriteGuard(ProgramCache& cache) : cache_(cache) {
  cache_.check_writable();
  cache_.writing_ = true;
}

void ProgramCache::check_readable() const {
  if (writing_) fatal("Program cache entries read while they are being changed");
}

void ProgramCache::check_writable() const {
  if (writing_) fatal("Program cache entries changed while they are being changed");
  if (readers_ != 0) fatal("Program cache entries changed while they are being read");
}

ProgramCache::Entries& ProgramCache::entries() {
  check_writable();
  return entries_;
}

const ProgramCache::Entries& ProgramCache::entries() const {
  check_readable();
  return entries_;
}

bool ProgramCache::contains(const build::ProgramSourceDigest& digest) const {
  ReadGuard entries = read();
  return entries->contains(digest);
}

std::shared_ptr<const ProgramBinary> ProgramCache::binary(
    const build::ProgramSourceDigest& digest) const {
  ReadGuard entries = read();
  auto it = entries->find(digest);
  // A missing digest and an entry with a null pointer look alike to the caller.
  return it == entries->end() ? nullptr : it->second.binary;
}

void ProgramCache::insert(const build::ProgramSourceDigest& digest,
                          std::shared_ptr<const ProgramBinary> binary, bool linked) {
  WriteGuard entries = write();
  (*entries)[digest] = ProgramCacheEntry{std::move(binary), linked};
}

void ProgramCache::set_linked(const build::ProgramSourceDigest& digest) {
  WriteGuard entries = write();
  auto it = entries->find(digest);
  if (it != entries->end()) it->second.linked = true;
}

void ProgramCache::startup_complete() {
  // Without an observer the flag is not set, so is_startup_complete() stays false for such a
  // cache.
  if (startup_complete_ || !observer_) return;
  std::vector<std::shared_ptr<const ProgramBinary>> linked;
  {
    // The enclosing block drops this guard before the observer runs.
    ReadGuard entries = read();
    for (const auto& [digest, entry] : *entries) {
      if (entry.linked) linked.push_back(entry.binary);
    }
  }
  // Set first: an observer that ends the frame again from its callback must not save twice.
  startup_complete_ = true;
  observer_->save_binaries(linked);
}

}  // namespace vexil
