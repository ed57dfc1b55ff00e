// debug_color: the shader body is not written yet; only its includes are in place.
#include shared,shared_other
