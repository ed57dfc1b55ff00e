// Cutting convex polygons by a list of planes, keeping what lies strictly on the positive side of
// every plane; with the frustum planes of a transform this keeps what projects inside a bounds
// rectangle and lies in front of the viewer (w > 0).
#pragma once

#include "base/debug_form.h"
#include "base/log.h"
#include "base/small_vec.h"
#include "geom/rect.h"
#include "geom/transform.h"
#include "sunder/src/polygon.h"

#include <cmath>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace sunder {

inline constexpr const char* kClipLogTarget = "sunder::clip";

// Polygons of space U are clipped; A is their anchor type.
template <std::floating_point T, typename U = geom::UnknownUnit, typename A = int32_t>
class Clipper {
 public:
  using PlaneT = Plane<T, U>;
  using PolygonT = Polygon<T, U, A>;
  // At most four bounds planes and the w plane.
  using FrustumPlanes = vexil::SmallVec<PlaneT, 5>;

  Clipper() = default;

  void add(const PlaneT& plane) { clips_.push_back(plane); }
  const std::vector<PlaneT>& clips() const { return clips_; }

  // The planes, in U, that keep what `transform` maps in front of the viewer and, with bounds,
  // inside them: left, right, top, bottom (those that exclude anything), then the w plane. None
  // when a plane excludes everything (a vanishing normal whose offset is not positive).
  template <typename V>
  static std::optional<FrustumPlanes> frustum_planes(
      const geom::Transform3D<T, U, V>& t,
      const std::optional<geom::Rect<T, std::type_identity_t<V>>>& bounds) {
    using Vec = geom::Vector3D<T, U>;
    const Vec mx{t.m11, t.m21, t.m31};
    const Vec my{t.m12, t.m22, t.m32};
    const Vec mw{t.m14, t.m24, t.m34};

    // The w plane is looked at first, so that its failure wins over any bounds plane.
    std::optional<PlaneT> w_plane;
    if (!make_plane(mw, t.m44, w_plane)) return std::nullopt;

    FrustumPlanes planes;
    if (bounds) {
      const T left = bounds->min_x(), right = bounds->max_x();
      const T top = bounds->min_y(), bottom = bounds->max_y();
      const std::pair<Vec, T> sides[4] = {
          {mx - mw * left, t.m41 - t.m44 * left},
          {mw * right - mx, t.m44 * right - t.m41},
          {my - mw * top, t.m42 - t.m44 * top},
          {mw * bottom - my, t.m44 * bottom - t.m42},
      };
      for (const auto& [normal, offset] : sides) {
        std::optional<PlaneT> plane;
        if (!make_plane(normal, offset, plane)) return std::nullopt;
        if (plane) planes.push_back(*plane);
      }
    }
    if (w_plane) planes.push_back(*w_plane);
    return planes;
  }

  // The pieces of `polygon` on the positive side of every plane, in order; valid until the next
  // call.
  std::span<const PolygonT> clip(PolygonT polygon) {
    VX_DEBUG(kClipLogTarget, "\tClipping {}", vexil::dbg(polygon));
    results_.clear();
    results_.push_back(std::move(polygon));
    for (const PlaneT& c : clips_) {
      temp_.clear();
      std::swap(temp_, results_);
      for (PolygonT& q : temp_) {
        const auto intersection = q.intersect_plane(c);
        if (const auto* line = intersection.inside_line()) {
          auto [first, second] = q.split_with_normal(*line, c.normal);
          keep_if_positive(std::move(q), c);
          if (first) keep_if_positive(std::move(*first), c);
          if (second) keep_if_positive(std::move(*second), c);
        } else if (intersection.is_coplanar()) {
          if (c.offset - q.plane.normal.dot(c.normal) * q.plane.offset > 0)
            results_.push_back(std::move(q));
        } else {
          keep_if_positive(std::move(q), c);
        }
      }
    }
    return results_;
  }

  // Clips `polygon` by the planes added so far and the frustum planes of `transform`, then maps
  // every piece into V (pieces whose mapping collapses are skipped). The frustum planes are
  // removed again afterwards; on failure the clipper is left unchanged.
  template <typename V>
  std::optional<std::vector<Polygon<T, V, A>>> clip_transformed(
      PolygonT polygon, const geom::Transform3D<T, U, V>& transform,
      const std::optional<geom::Rect<T, std::type_identity_t<V>>>& bounds) {
    auto planes = frustum_planes(transform, bounds);
    if (!planes) return std::nullopt;
    const size_t kept = clips_.size();
    clips_.insert(clips_.end(), planes->begin(), planes->end());
    clip(std::move(polygon));
    clips_.resize(kept);

    std::vector<Polygon<T, V, A>> mapped;
    mapped.reserve(results_.size());
    for (const PolygonT& piece : results_)
      if (auto p = piece.transform(transform)) mapped.push_back(std::move(*p));
    results_.clear();
    return mapped;
  }

 private:
  // The plane of an unnormalised normal and offset. A vanishing normal (|n|² < 1e-12) gives no
  // plane when the offset is positive (it excludes nothing) and fails otherwise.
  static bool make_plane(const geom::Vector3D<T, U>& normal, T offset, std::optional<PlaneT>& out) {
    const T square_length = normal.square_length();
    if (square_length < T(1e-12)) {
      out.reset();
      return offset > 0;
    }
    const T inv = T(1) / std::sqrt(square_length);
    out = PlaneT{normal * inv, offset * inv};
    return true;
  }

  void keep_if_positive(PolygonT&& q, const PlaneT& c) {
    if (q.signed_distance_sum_to(c) > 0) results_.push_back(std::move(q));
  }

  std::vector<PlaneT> clips_;
  std::vector<PolygonT> results_;
  std::vector<PolygonT> temp_;
};

}  // namespace sunder
