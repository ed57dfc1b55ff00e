// render_task: the shader body is not written yet; only its includes are in place.
