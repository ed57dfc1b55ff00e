/*
 * Narrows a border's colours to 8 bits and its radii to Px60, so that borders differing only below
 * that precision get equal keys.
 */
#include "vexil/src/prim_store/prim_key.h"

namespace vexil {

namespace {

BorderSideAu side_au(const api::BorderSide& side) {
  return {api::ColorU::from(side.color), side.style};
}

}  // namespace

NormalBorderAu NormalBorderAu::from(const api::NormalBorder& border) {
  return {side_au(border.left),
          side_au(border.right),
          side_au(border.top),
          side_au(border.bottom),
          BorderRadiusAu::from(border.radius),
          border.do_aa};
}

}  // namespace vexil
