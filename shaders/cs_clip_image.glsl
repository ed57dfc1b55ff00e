// cs_clip_image: the shader body is not written yet; only its includes are in place.
#include shared,clip_shared
