// brush_multi: the shader body is not written yet; only its includes are in place.
#include shared,prim_shared,brush
#ifdef VX_MULTI_BRUSH_IMAGE
#include brush_image
#endif
#ifdef VX_MULTI_BRUSH_SOLID
#include brush_solid
#endif
#ifdef VX_MULTI_BRUSH_BLEND
#include brush_blend
#endif
#ifdef VX_MULTI_BRUSH_MIX_BLEND
#include brush_mix_blend
#endif
#ifdef VX_MULTI_BRUSH_LINEAR_GRADIENT
#include brush_linear_gradient
#endif
#ifdef VX_MULTI_BRUSH_RADIAL_GRADIENT
#include brush_radial_gradient
#endif
#ifdef VX_MULTI_BRUSH_OPACITY
#include brush_opacity
#endif
