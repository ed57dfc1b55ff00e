// prim_shared: the shader body is not written yet; only its includes are in place.
#include rect,render_task,gpu_cache,transform
