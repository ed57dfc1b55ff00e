// Brings up the headless GL host, clears its framebuffer to a colour, reads it back and writes
// the picture to clear_frame.png in the working directory. `--es` uses a GL ES 3 context.
#include <cstdio>
#include <cstring>
#include <variant>

#include "gl/gl_function_table.h"
#include "hostgl/headless_context.h"
#include "hostgl/image.h"

int main(int argc, char** argv) {
  namespace gl = vexil::gl;
  hostgl::ContextOptions options;
  options.width = 320;
  options.height = 200;
  if (argc > 1 && std::strcmp(argv[1], "--es") == 0) options.kind = gl::ContextKind::Gles;

  auto created = hostgl::HeadlessContext::create(options);
  if (!created) {
    std::fprintf(stderr, "clear_frame: %s\n", created.error().message.c_str());
    return 1;
  }
  auto& context = *created.value();
  gl::GlFunctionTable& table = *context.gl();
  std::printf("context: %s\nrenderer: %s\n", table.get_string(gl::VERSION).c_str(),
              table.get_string(gl::RENDERER).c_str());

  table.clear_color(0.2f, 0.4f, 0.8f, 1.0f);
  table.clear(gl::COLOR_BUFFER_BIT | gl::DEPTH_BUFFER_BIT);
  hostgl::Rgba8Image image = context.read_pixels();
  auto centre = image.pixel(image.width / 2, image.height / 2);
  std::printf("cleared %dx%d to (0.2, 0.4, 0.8, 1.0); read back rgba(%d, %d, %d, %d)\n",
              image.width, image.height, centre[0], centre[1], centre[2], centre[3]);

  if (auto written = hostgl::write_png("clear_frame.png", image); !written) {
    std::fprintf(stderr, "clear_frame: %s\n", written.error().message.c_str());
    return 1;
  }
  std::printf("wrote clear_frame.png\n");
  return 0;
}
