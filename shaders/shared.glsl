// shared: extensions, common inputs and outputs; the rest of the body is not written yet.
//
// GLSL allows #extension only ahead of every statement. base holds statements (the GL ES
// precision declarations), so the extension directives stand before the include of base, and
// every main source includes shared before anything else.
#ifdef VX_FEATURE_PIXEL_LOCAL_STORAGE
#extension GL_EXT_shader_pixel_local_storage : require
#extension GL_ARM_shader_framebuffer_fetch : require
#endif
#ifdef VX_FEATURE_TEXTURE_EXTERNAL
#extension GL_OES_EGL_image_external_essl3 : require
#endif
#ifdef VX_FEATURE_ADVANCED_BLEND
#extension GL_KHR_blend_equation_advanced : require
#endif
#ifdef VX_FEATURE_DUAL_SOURCE_BLENDING
#ifdef GL_ES
#extension GL_EXT_blend_func_extended : require
#else
#extension GL_ARB_explicit_attrib_location : require
#endif
#endif

#include base
