// A host program written in C++: it includes the public header as it is (no extern "C" of its
// own), sees nothing else of the tree, and links libvexil.so.
#include <vexil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int checks = 0;
int failures = 0;

void expect(bool ok, const char* what) {
  ++checks;
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  VexilColor* color = vexil_color_new(0.25f, 0.5f, 0.75f, 1.0f);
  expect(color != nullptr, "vexil_color_new returns a handle");
  expect(vexil_color_get_green(color) == 0.5f, "the colour reads back its green");
  vexil_color_drop(color);

  VexilPipelineId* pipeline = vexil_pipeline_id_new(3, 4);
  expect(vexil_pipeline_id_get_source_id(pipeline) == 3, "the pipeline reads back its source id");
  vexil_pipeline_id_drop(pipeline);

  HamperString name = {nullptr, 0, false};
  vexil_border_style_to_string(9, &name);
  expect(name.data != nullptr && std::strcmp(name.data, "Outset") == 0,
         "border style 9 is named Outset");
  if (name.owned) std::free(name.data);

  std::printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
