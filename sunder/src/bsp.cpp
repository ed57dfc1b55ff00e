// Instantiations for the two scalar types the engine uses, so that every member is compiled once.
#include "sunder/src/bsp.h"

namespace sunder {

template struct BspCut<float, geom::UnknownUnit, int32_t>;
template struct BspCut<double, geom::UnknownUnit, int32_t>;
template struct BspNode<float>;
template struct BspNode<double>;

}  // namespace sunder
