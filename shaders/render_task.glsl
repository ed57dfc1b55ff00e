// render_task: the render-task data texture and its two views, picture tasks and clip areas.
// Vertex shaders only; needs rect and the addressing of shared.

#ifdef VX_VERTEX_SHADER

// Texels per render task.
#define VECS_PER_RENDER_TASK 2

// An index at or above this names no clip-mask task.
#define CLIP_TASK_EMPTY 0x7FFF

uniform HIGHP_SAMPLER_FLOAT sampler2D sRenderTasks;

struct RenderTaskCommonData {
  // The task's rect in its render target, in device pixels.
  RectWithSize task_rect;
  // The texture-array layer of the target.
  float texture_layer_index;
};

struct RenderTaskData {
  RenderTaskCommonData common_data;
  // Three values whose meaning depends on the task's kind.
  vec3 user_data;
};

RenderTaskData fetch_render_task_data(int index) {
  ivec2 uv = get_fetch_uv(index, VECS_PER_RENDER_TASK);
  vec4 texel0 = TEXEL_FETCH(sRenderTasks, uv, 0, ivec2(0, 0));
  vec4 texel1 = TEXEL_FETCH(sRenderTasks, uv, 0, ivec2(1, 0));
  RenderTaskCommonData common_data =
      RenderTaskCommonData(RectWithSize(texel0.xy, texel0.zw), texel1.x);
  return RenderTaskData(common_data, texel1.yzw);
}

RenderTaskCommonData fetch_render_task_common_data(int index) {
  return fetch_render_task_data(index).common_data;
}

struct PictureTask {
  RenderTaskCommonData common_data;
  float device_pixel_scale;
  // The device position, within the picture's raster space, that lands on the task rect's
  // origin.
  vec2 content_origin;
};

PictureTask fetch_picture_task(int address) {
  RenderTaskData task_data = fetch_render_task_data(address);
  return PictureTask(task_data.common_data, task_data.user_data.x, task_data.user_data.yz);
}

struct ClipArea {
  RenderTaskCommonData common_data;
  float device_pixel_scale;
  // The screen position of the mask's origin.
  vec2 screen_origin;
};

// An index of CLIP_TASK_EMPTY or more fetches nothing: a zero rect (both corners equal, which
// the fragment stage reads as "no clip mask"), layer 0, scale 0 and origin 0.
ClipArea fetch_clip_area(int index) {
  if (index >= CLIP_TASK_EMPTY) {
    RenderTaskCommonData empty = RenderTaskCommonData(RectWithSize(vec2(0.0), vec2(0.0)), 0.0);
    return ClipArea(empty, 0.0, vec2(0.0));
  }
  RenderTaskData task_data = fetch_render_task_data(index);
  return ClipArea(task_data.common_data, task_data.user_data.x, task_data.user_data.yz);
}

#endif  // VX_VERTEX_SHADER
