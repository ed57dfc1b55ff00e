// base: precision and portability macros that every program starts from.
//
// The GL ES precision declarations below are statements, and GLSL rejects an #extension
// directive after the first statement: shared places its directives ahead of its include of
// base for that reason.
#if defined(GL_ES)
#if GL_ES == 1
// Array and integer samplers have no default precision on GL ES.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp sampler2DArray;
#else
precision mediump sampler2DArray;
#endif
precision highp isampler2D;
// Float data textures must be read at full 32-bit precision, not clamped to half floats.
#define HIGHP_SAMPLER_FLOAT highp
// A texel address in a fragment shader needs more than the 16 bits of a medium-precision int.
#define HIGHP_FS_ADDRESS highp
// Constant texel offsets are fragile on some GL ES drivers: add the offset to the position.
#define TEXEL_FETCH(sampler, position, lod, offset) texelFetch(sampler, (position) + (offset), lod)
#endif
#else
#define HIGHP_SAMPLER_FLOAT
#define HIGHP_FS_ADDRESS
#define TEXEL_FETCH(sampler, position, lod, offset) texelFetchOffset(sampler, position, lod, offset)
#endif

#ifdef VX_VERTEX_SHADER
#define varying out
#endif

#ifdef VX_FRAGMENT_SHADER
precision highp float;
#define varying in
#endif
