/*
 * Constructors of the two wrapping tables; each takes shared ownership of the inner table and is
 * fatal on null.
 */
#include "gl/gl_layers.h"

#include <utility>

#include "base/fatal.h"

namespace vexil::gl {

ForwardingGlTable::ForwardingGlTable(SharedGl inner) : inner_(std::move(inner)) {
  if (!inner_) fatal("ForwardingGlTable needs an inner table");
}

InterceptingGlTable::InterceptingGlTable(SharedGl inner) : inner_(std::move(inner)) {
  if (!inner_) fatal("InterceptingGlTable needs an inner table");
}

}  // namespace vexil::gl
