// The debug forms of renderer errors, which the C interface prints when creation or a render fails.
#include "vexil/src/renderer/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vexil {
namespace {

TEST(RendererError, DebugFormsNameTheVariantAndItsPayload) {
  const std::error_code again(EAGAIN, std::generic_category());
  struct Case {
    RendererError error;
    std::string expected;
  };
  const Case cases[] = {
      {RendererError::shader(ShaderError::compilation("brush_solid", "0:1(1): error")),
       "Shader(Compilation(\"brush_solid\", \"0:1(1): error\"))"},
      {RendererError::shader(ShaderError::link("cs_blur", "no \"main\"")),
       "Shader(Link(\"cs_blur\", \"no \\\"main\\\"\"))"},
      {RendererError::thread(again),
       "Thread(Os { code: " + std::to_string(EAGAIN) + ", message: \"" + again.message() + "\" })"},
      {RendererError::resource("no font context"), "Resource(\"no font context\")"},
      {RendererError::max_texture_size(), "MaxTextureSize"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.error), c.expected);
  // A list of errors, as a render call reports them.
  EXPECT_EQ(debug_string(std::vector<RendererError>{RendererError::max_texture_size(),
                                                    RendererError::resource("x")}),
            "[MaxTextureSize, Resource(\"x\")]");
}

}  // namespace
}  // namespace vexil
