// brush_yuv_image: the shader body is not written yet; only its includes are in place.
#include shared,prim_shared,brush
