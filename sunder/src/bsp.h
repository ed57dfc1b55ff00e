// Back-to-front ordering of polygons that may intersect in 3D: a BSP tree splits every inserted
// polygon that crosses the plane of an earlier one, and reads the pieces back in drawing order for
// a view direction.
//
// Insertion, ordering and destruction all walk the tree with explicit stacks, so a degenerate
// (list-shaped) tree of any depth cannot overflow the thread's stack.
#pragma once

#include "base/debug_form.h"
#include "base/log.h"
#include "sunder/src/polygon.h"

#include <cmath>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace sunder {

inline constexpr const char* kBspLogTarget = "sunder::bsp";

// Where a polygon lands against a node's plane. The variant order is the tag order.
template <std::floating_point T, typename U, typename A>
struct BspCut {
  // In the node's plane; carries the polygon unchanged.
  struct Coplanar {
    Polygon<T, U, A> polygon;
  };
  // Pieces in front of the plane (positive side) and behind it; either list may be empty.
  struct Sides {
    std::vector<Polygon<T, U, A>> front;
    std::vector<Polygon<T, U, A>> back;
  };
  std::variant<Coplanar, Sides> value;
};

template <std::floating_point T, typename U, typename A>
BspCut<T, U, A> Polygon<T, U, A>::cut(Polygon poly) const {
  using Cut = BspCut<T, U, A>;
  const Polygon& base = *this;
  VX_DEBUG(kBspLogTarget, "\tCutting anchor {} by {}", vexil::dbg(poly.anchor),
           vexil::dbg(base.anchor));
  VX_TRACE(kBspLogTarget, "\t\tbase {}", vexil::dbg(base.plane));

  const Vector& nb = base.plane.normal;
  const T db = base.plane.offset;
  const T t = nb.dot(poly.plane.normal);

  auto one_side = [&](T dist) {
    VX_DEBUG(kBspLogTarget, "\t\tOutside at {}", vexil::dbg(dist));
    typename Cut::Sides sides;
    (dist > 0 ? sides.front : sides.back).push_back(std::move(poly));
    return Cut{std::move(sides)};
  };

  if (T(1) - t * t < T(1e-12)) {
    VX_DEBUG(kBspLogTarget, "\t\tNormals are aligned with {}", vexil::dbg(t));
    // Distance between the parallel planes, signed as seen from the base.
    const T dist = db - t * poly.plane.offset;
    if (std::abs(dist * dist) < T(1e-6)) {
      VX_DEBUG(kBspLogTarget, "\t\tCoplanar at {}", vexil::dbg(dist));
      return Cut{typename Cut::Coplanar{std::move(poly)}};
    }
    return one_side(dist);
  }

  T d[4];
  for (int k = 0; k < 4; ++k) d[k] = base.plane.signed_distance_to(poly.points[k]);
  if (d[1] * d[0] > 0 && d[2] * d[0] > 0 && d[3] * d[0] > 0)
    return one_side(d[0] + d[1] + d[2] + d[3]);

  // `poly` crosses the base plane: split it along the line where the two planes meet.
  const Line<T, U> line = meeting_line(base.plane, poly.plane, t);
  VX_DEBUG(kBspLogTarget, "\t\tCut across {}", vexil::dbg(line));
  auto [first, second] = poly.split_with_normal(line, nb);

  typename Cut::Sides sides;
  auto place = [&](Polygon&& piece) {
    if (piece.is_degenerate()) return;
    const T dist = piece.signed_distance_sum_to(base.plane);
    if (dist > 0) {
      VX_TRACE(kBspLogTarget, "\t\t\tdist {} -> front: {}", vexil::dbg(dist), vexil::dbg(piece));
      sides.front.push_back(std::move(piece));
    } else {
      VX_TRACE(kBspLogTarget, "\t\t\tdist {} -> back: {}", vexil::dbg(dist), vexil::dbg(piece));
      sides.back.push_back(std::move(piece));
    }
  };
  place(std::move(poly));
  if (first) place(std::move(*first));
  if (second) place(std::move(*second));
  return Cut{std::move(sides)};
}

template <std::floating_point T, typename U = geom::UnknownUnit, typename A = int32_t>
struct BspNode {
  using PolygonT = Polygon<T, U, A>;

  // The polygons in this node's plane, in insertion order; the first defines the plane. A node
  // without polygons has no children.
  std::vector<PolygonT> values;
  std::unique_ptr<BspNode> front;  // the positive side of the plane
  std::unique_ptr<BspNode> back;

  BspNode() = default;
  BspNode(BspNode&&) noexcept = default;
  BspNode& operator=(BspNode&& other) noexcept {
    if (this != &other) {
      dismantle();
      values = std::move(other.values);
      front = std::move(other.front);
      back = std::move(other.back);
    }
    return *this;
  }
  ~BspNode() { dismantle(); }

  // Moves `polygon` into the tree, splitting it at every node whose plane it crosses. The pieces
  // are placed in the same order as a depth-first recursive insertion would place them.
  void insert(PolygonT polygon) {
    std::vector<std::pair<BspNode*, PolygonT>> pending;
    pending.emplace_back(this, std::move(polygon));
    while (!pending.empty()) {
      auto [node, poly] = std::move(pending.back());
      pending.pop_back();
      if (node->values.empty()) {
        node->values.push_back(std::move(poly));
        continue;
      }
      auto cut = node->values.front().cut(std::move(poly));
      if (auto* coplanar = std::get_if<typename BspCut<T, U, A>::Coplanar>(&cut.value)) {
        node->values.push_back(std::move(coplanar->polygon));
        continue;
      }
      auto& sides = std::get<typename BspCut<T, U, A>::Sides>(cut.value);
      // Pushed back to front so that the front pieces, in order, are placed first.
      add_side(node->back, std::move(sides.back), pending);
      add_side(node->front, std::move(sides.front), pending);
    }
  }

  // Appends copies of the polygons in drawing order for the view direction given by the normal
  // of `base`: the far side of each node first, then the node's own polygons, then the near side.
  void order(const PolygonT& base, std::vector<PolygonT>& out) const {
    // Each entry is a node and whether its first side has been emitted already.
    std::vector<std::pair<const BspNode*, bool>> stack;
    stack.emplace_back(this, false);
    while (!stack.empty()) {
      auto& [node, first_done] = stack.back();
      if (node->values.empty()) {
        stack.pop_back();
        continue;
      }
      const bool front_first = node->values.front().plane.normal.dot(base.plane.normal) > 0;
      const BspNode* first = front_first ? node->front.get() : node->back.get();
      const BspNode* second = front_first ? node->back.get() : node->front.get();
      if (!first_done) {
        first_done = true;
        if (first) {
          stack.emplace_back(first, false);
          continue;
        }
      }
      out.insert(out.end(), node->values.begin(), node->values.end());
      stack.pop_back();
      if (second) stack.emplace_back(second, false);
    }
  }

 private:
  // Hands `list` to `child`, creating the child only for a non-empty list.
  static void add_side(std::unique_ptr<BspNode>& child, std::vector<PolygonT>&& list,
                       std::vector<std::pair<BspNode*, PolygonT>>& pending) {
    if (list.empty()) return;
    if (!child) child = std::make_unique<BspNode>();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      pending.emplace_back(child.get(), std::move(*it));
  }

  // Releases the subtrees without recursing through the children's destructors.
  void dismantle() {
    std::vector<std::unique_ptr<BspNode>> doomed;
    if (front) doomed.push_back(std::move(front));
    if (back) doomed.push_back(std::move(back));
    while (!doomed.empty()) {
      std::unique_ptr<BspNode> node = std::move(doomed.back());
      doomed.pop_back();
      if (node->front) doomed.push_back(std::move(node->front));
      if (node->back) doomed.push_back(std::move(node->back));
    }
  }
};

}  // namespace sunder
