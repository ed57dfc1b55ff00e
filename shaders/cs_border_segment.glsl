// cs_border_segment: the shader body is not written yet; only its includes are in place.
#include shared,ellipse
