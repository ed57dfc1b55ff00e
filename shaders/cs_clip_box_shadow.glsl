// cs_clip_box_shadow: the shader body is not written yet; only its includes are in place.
#include shared,clip_shared
