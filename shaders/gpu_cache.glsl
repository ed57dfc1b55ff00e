// gpu_cache: the GPU-cache texture, its block fetches and the image resources stored in it.
// The sampler and the one- and two-block fetches serve both stages; needs rect and shared.

uniform HIGHP_SAMPLER_FLOAT sampler2D sGpuCache;

// Blocks of an image resource.
#define VECS_PER_IMAGE_RESOURCE 2

// The texel of GPU-cache address `address`: column address mod width, row address / width.
HIGHP_FS_ADDRESS ivec2 get_gpu_cache_uv(HIGHP_FS_ADDRESS int address) {
  return ivec2(int(uint(address) % VX_MAX_VERTEX_TEXTURE_WIDTH),
               int(uint(address) / VX_MAX_VERTEX_TEXTURE_WIDTH));
}

// Each fetch reads consecutive blocks of one row, from an address or from a (column, row) pair.
vec4 fetch_from_gpu_cache_1_direct(HIGHP_FS_ADDRESS ivec2 address) {
  return texelFetch(sGpuCache, address, 0);
}

vec4 fetch_from_gpu_cache_1(HIGHP_FS_ADDRESS int address) {
  return texelFetch(sGpuCache, get_gpu_cache_uv(address), 0);
}

vec4[2] fetch_from_gpu_cache_2_direct(HIGHP_FS_ADDRESS ivec2 address) {
  return vec4[2](TEXEL_FETCH(sGpuCache, address, 0, ivec2(0, 0)),
                 TEXEL_FETCH(sGpuCache, address, 0, ivec2(1, 0)));
}

vec4[2] fetch_from_gpu_cache_2(HIGHP_FS_ADDRESS int address) {
  return fetch_from_gpu_cache_2_direct(get_gpu_cache_uv(address));
}

#ifdef VX_VERTEX_SHADER

vec4[3] fetch_from_gpu_cache_3_direct(ivec2 address) {
  return vec4[3](TEXEL_FETCH(sGpuCache, address, 0, ivec2(0, 0)),
                 TEXEL_FETCH(sGpuCache, address, 0, ivec2(1, 0)),
                 TEXEL_FETCH(sGpuCache, address, 0, ivec2(2, 0)));
}

vec4[3] fetch_from_gpu_cache_3(int address) {
  return fetch_from_gpu_cache_3_direct(get_gpu_cache_uv(address));
}

vec4[4] fetch_from_gpu_cache_4_direct(ivec2 address) {
  return vec4[4](TEXEL_FETCH(sGpuCache, address, 0, ivec2(0, 0)),
                 TEXEL_FETCH(sGpuCache, address, 0, ivec2(1, 0)),
                 TEXEL_FETCH(sGpuCache, address, 0, ivec2(2, 0)),
                 TEXEL_FETCH(sGpuCache, address, 0, ivec2(3, 0)));
}

vec4[4] fetch_from_gpu_cache_4(int address) {
  return fetch_from_gpu_cache_4_direct(get_gpu_cache_uv(address));
}

vec4[8] fetch_from_gpu_cache_8(int address) {
  ivec2 uv = get_gpu_cache_uv(address);
  return vec4[8](TEXEL_FETCH(sGpuCache, uv, 0, ivec2(0, 0)),
                 TEXEL_FETCH(sGpuCache, uv, 0, ivec2(1, 0)),
                 TEXEL_FETCH(sGpuCache, uv, 0, ivec2(2, 0)),
                 TEXEL_FETCH(sGpuCache, uv, 0, ivec2(3, 0)),
                 TEXEL_FETCH(sGpuCache, uv, 0, ivec2(4, 0)),
                 TEXEL_FETCH(sGpuCache, uv, 0, ivec2(5, 0)),
                 TEXEL_FETCH(sGpuCache, uv, 0, ivec2(6, 0)),
                 TEXEL_FETCH(sGpuCache, uv, 0, ivec2(7, 0)));
}

#endif  // VX_VERTEX_SHADER

struct ImageResource {
  // In texels of the source texture; p1 is below p0 on an axis where the image is flipped.
  RectWithEndpoint uv_rect;
  float layer;
  vec3 user_data;
};

ImageResource image_resource_from_blocks(vec4 data[2]) {
  return ImageResource(RectWithEndpoint(data[0].xy, data[0].zw), data[1].x, data[1].yzw);
}

ImageResource fetch_image_resource(HIGHP_FS_ADDRESS int address) {
  return image_resource_from_blocks(fetch_from_gpu_cache_2(address));
}

ImageResource fetch_image_resource_direct(HIGHP_FS_ADDRESS ivec2 address) {
  return image_resource_from_blocks(fetch_from_gpu_cache_2_direct(address));
}

#ifdef VX_VERTEX_SHADER

// The screen-space corners of a resource whose UV rect is a quad, homogeneous (used as xy / w).
// Written only for such resources, in the four blocks after the resource.
struct ImageResourceExtra {
  vec4 st_tl;
  vec4 st_tr;
  vec4 st_bl;
  vec4 st_br;
};

ImageResourceExtra fetch_image_resource_extra(int address) {
  vec4 data[4] = fetch_from_gpu_cache_4(address + VECS_PER_IMAGE_RESOURCE);
  return ImageResourceExtra(data[0], data[1], data[2], data[3]);
}

#endif  // VX_VERTEX_SHADER
