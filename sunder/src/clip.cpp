// Instantiations for the two scalar types the engine uses, so that every member is compiled once.
#include "sunder/src/clip.h"

namespace sunder {

template class Clipper<float>;
template class Clipper<double>;

}  // namespace sunder
