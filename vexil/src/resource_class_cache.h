// A map from request keys to cached resources, in which looking up a missing key is a broken
// invariant: the resource cache keeps its images in one, and the glyph cache one per font
// instance.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "base/fatal.h"
#include "base/hash.h"

namespace vexil {

template <typename K, typename V>
class ResourceClassCache {
 public:
  // Fatal "Didn't find a cached resource with that ID!" when missing.
  const V& get(const K& key) const {
    const V* value = try_get(key);
    if (!value) fatal("Didn't find a cached resource with that ID!");
    return *value;
  }
  V& get_mut(const K& key) {
    V* value = try_get_mut(key);
    if (!value) fatal("Didn't find a cached resource with that ID!");
    return *value;
  }
  const V* try_get(const K& key) const {
    auto it = resources_.find(key);
    return it != resources_.end() ? &it->second : nullptr;
  }
  V* try_get_mut(const K& key) {
    auto it = resources_.find(key);
    return it != resources_.end() ? &it->second : nullptr;
  }
  // The value under `key`, default-made when missing.
  V& entry(const K& key) { return resources_[key]; }
  void insert(const K& key, V value) { resources_.insert_or_assign(key, std::move(value)); }
  std::optional<V> remove(const K& key) {
    auto it = resources_.find(key);
    if (it == resources_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    resources_.erase(it);
    return value;
  }
  void clear() { resources_.clear(); }
  template <typename Pred>
  void retain(Pred&& keep) {
    absl::erase_if(resources_, [&](auto& item) { return !keep(item.first, item.second); });
  }
  bool empty() const { return resources_.empty(); }
  size_t size() const { return resources_.size(); }
  auto begin() { return resources_.begin(); }
  auto end() { return resources_.end(); }
  auto begin() const { return resources_.begin(); }
  auto end() const { return resources_.end(); }

 private:
  HashMap<K, V> resources_;
};

}  // namespace vexil
