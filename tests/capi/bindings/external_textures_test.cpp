// The registry of host GL textures through the image handler the renderer calls: answers in
// texels, replacement, and deletion of replaced textures only once the frame is drawn. The registry
// is process-wide, so every test uses image ids and group keys of its own.
#include "capi/bindings/external_textures.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "tests/support/gl/recording_gl.h"
#include "vexil_api/src/display_item.h"

namespace vexil::capi {
namespace {

using api::ExternalImageId;
using api::LockedImage;
using api::LockedImageSource;
using api::TexelRect;

LockedImage lock(ExternalHandler& handler, uint64_t id) {
  return handler.lock(ExternalImageId{id}, 0, api::ImageRendering::Auto);
}

// The texture name of a GL-texture answer; -1 for any other source.
int64_t texture_of(const LockedImage& image) {
  if (auto* t = std::get_if<LockedImageSource::GlTexture>(&image.source.value)) return t->texture;
  return -1;
}

std::vector<std::string> deletions(const test::RecordingFake& gl) {
  std::vector<std::string> out;
  for (const auto& call : gl.recorder->calls_of(gl::GlOp::delete_textures))
    out.push_back(call.args);
  return out;
}

ExternalTexture texture(const test::RecordingFake& gl, gl::GLuint name, int32_t w, int32_t h) {
  return ExternalTexture{gl.recorder, name, w, h};
}

TEST(ExternalTexturesTest, UnregisteredIdIsMissingWithAnEmptyRectangle) {
  ExternalHandler handler;
  LockedImage image = lock(handler, 0xdead0001);
  EXPECT_TRUE(std::holds_alternative<LockedImageSource::Missing>(image.source.value));
  EXPECT_EQ(image.uv, TexelRect::new_(0, 0, 0, 0));
}

TEST(ExternalTexturesTest, RegisteredTextureAnswersWithItsSizeInTexels) {
  auto gl = test::make_recording_fake();
  ExternalImages{}.add_gl_texture(ExternalImageId{7}, texture(gl, 41, 640, 480), 100);
  ExternalHandler handler;
  LockedImage image = lock(handler, 7);
  EXPECT_EQ(texture_of(image), 41);
  EXPECT_EQ(image.uv, TexelRect::new_(0, 0, 640, 480));
  handler.unlock(ExternalImageId{7}, 0);
  EXPECT_TRUE(deletions(gl).empty());
}

// The replaced texture may still be drawn by the frame that locked it: it goes at the unlock, on
// the render thread, through its own table.
TEST(ExternalTexturesTest, ReplacedTextureIsDeletedAfterTheFrameThroughItsOwnTable) {
  auto gl_a = test::make_recording_fake();
  auto gl_b = test::make_recording_fake();
  ExternalHandler handler;
  ExternalImages{}.add_gl_texture(ExternalImageId{8}, texture(gl_a, 11, 4, 4), 200);
  EXPECT_EQ(texture_of(lock(handler, 8)), 11);

  ExternalImages{}.add_gl_texture(ExternalImageId{8}, texture(gl_b, 12, 2, 2), 200);
  EXPECT_TRUE(deletions(gl_a).empty()) << "deleted on the registering thread";
  LockedImage image = lock(handler, 8);
  EXPECT_EQ(texture_of(image), 12);
  EXPECT_EQ(image.uv, TexelRect::new_(0, 0, 2, 2));
  EXPECT_TRUE(deletions(gl_a).empty()) << "deleted while the frame may still draw it";

  handler.unlock(ExternalImageId{8}, 0);
  EXPECT_EQ(deletions(gl_a), std::vector<std::string>{"[11]"});
  EXPECT_TRUE(deletions(gl_b).empty());
  handler.unlock(ExternalImageId{8}, 0);
  EXPECT_EQ(deletions(gl_a).size(), 1u) << "deleted twice";
}

// A host that registers the texture it already registered (a new size, say), or registers a
// replaced texture again before the frame ends, keeps it.
TEST(ExternalTexturesTest, TextureRegisteredAgainIsNotDeleted) {
  auto gl = test::make_recording_fake();
  ExternalHandler handler;
  ExternalImages images;
  images.add_gl_texture(ExternalImageId{9}, texture(gl, 21, 4, 4), 300);
  images.add_gl_texture(ExternalImageId{9}, texture(gl, 21, 8, 8), 300);
  images.add_gl_texture(ExternalImageId{10}, texture(gl, 22, 4, 4), 300);
  images.add_gl_texture(ExternalImageId{10}, texture(gl, 23, 4, 4), 300);
  images.add_gl_texture(ExternalImageId{10}, texture(gl, 22, 4, 4), 300);
  handler.unlock(ExternalImageId{9}, 0);
  EXPECT_EQ(deletions(gl), std::vector<std::string>{"[23]"});
  EXPECT_EQ(lock(handler, 9).uv, TexelRect::new_(0, 0, 8, 8));
  EXPECT_EQ(texture_of(lock(handler, 10)), 22);
}

// Groups are separate: a registration in one neither replaces nor deletes the other's, and a
// texture replaced in one group stays while another group still holds it.
TEST(ExternalTexturesTest, GroupsKeepTheirOwnEntries) {
  auto gl = test::make_recording_fake();
  ExternalHandler handler;
  ExternalImages images;
  images.add_gl_texture(ExternalImageId{11}, texture(gl, 31, 1, 1), 400);
  images.add_gl_texture(ExternalImageId{11}, texture(gl, 32, 1, 1), 401);
  const int64_t answer = texture_of(lock(handler, 11));
  EXPECT_TRUE(answer == 31 || answer == 32) << answer;

  images.add_gl_texture(ExternalImageId{12}, texture(gl, 33, 1, 1), 400);
  images.add_gl_texture(ExternalImageId{13}, texture(gl, 33, 1, 1), 401);
  images.add_gl_texture(ExternalImageId{12}, texture(gl, 34, 1, 1), 400);
  handler.unlock(ExternalImageId{12}, 0);
  EXPECT_TRUE(deletions(gl).empty());
  EXPECT_EQ(texture_of(lock(handler, 13)), 33);
}

}  // namespace
}  // namespace vexil::capi
