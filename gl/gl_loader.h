// Fills a GlFunctionTable from the host's get-proc-address function (eglGetProcAddress and the
// like). The loader maps the entry points whose names differ between desktop GL and GL ES. A
// non-null address says nothing about support: callers decide availability from the extension
// list. Calling an operation whose entry point resolved to null is fatal.
#pragma once

#include <functional>
#include <string_view>

#include "gl/gl_function_table.h"

namespace vexil::gl {

using GetProcAddress = std::function<void*(const char* name)>;

SharedGl load_gl_function_table(ContextKind kind, const GetProcAddress& get_proc_address);

// The name the loader asks for first when loading `entry_point` for this kind of context; the
// plain name is the fallback when that one resolves to null.
std::string_view flavour_entry_point(std::string_view entry_point, ContextKind kind);

}  // namespace vexil::gl
