/*
 * Prints and flushes one refusal line, such as "vexil_image_descriptor_set_format: 9 is not an
 * image format".
 */
#include "capi/handles.h"

#include <cstdio>

namespace vexil::capi {

void report_bad_enum(const char* function, unsigned value, const char* what) {
  std::fprintf(stderr, "%s: %u is not %s\n", function, value, what);
  std::fflush(stderr);
}

}  // namespace vexil::capi
