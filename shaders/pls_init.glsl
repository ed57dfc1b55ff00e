// pls_init: the shader body is not written yet; only its includes are in place.
#include shared
