// base: precision and portability macros; the rest of the body is not written yet.
//
// The precision declarations below are statements: shared places its #extension directives ahead
// of its include of base for that reason.
#if defined(GL_ES)
#if GL_ES == 1
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp sampler2DArray;
#else
precision mediump sampler2DArray;
#endif
// Integer samplers have no default precision on GL ES.
precision highp isampler2D;
#define HIGHP_SAMPLER_FLOAT highp
#define HIGHP_FS_ADDRESS highp
#endif
#else
#define HIGHP_SAMPLER_FLOAT
#define HIGHP_FS_ADDRESS
#endif
