// Putting one interned key into a data store, as a scene build's update list would.
#pragma once

#include <utility>

#include "vexil/src/intern.h"
#include "vexil/src/profiler.h"

namespace vexil::test {

// Puts `key` into slot 0 of `store`.
template <typename Store, typename Key>
void insert(Store& store, Key key) {
  InternUpdateList<Key> list;
  list.updates.push_back({0, InternUpdateKind::Insert});
  list.keys.push_back(std::move(key));
  ResourceProfileCounter counter("test");
  store.apply_updates(std::move(list), counter);
}

}  // namespace vexil::test
