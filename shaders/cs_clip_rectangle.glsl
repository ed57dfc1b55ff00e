// cs_clip_rectangle: the shader body is not written yet; only its includes are in place.
#include shared,clip_shared,ellipse
