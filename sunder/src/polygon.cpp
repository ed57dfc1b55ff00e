// Instantiations for the two scalar types the engine uses, so that every member is compiled once.
#include "sunder/src/polygon.h"

#include "sunder/src/bsp.h"

namespace sunder {

template struct Plane<float>;
template struct Plane<double>;
template struct Line<float>;
template struct Line<double>;
template struct Polygon<float>;
template struct Polygon<double>;

}  // namespace sunder
