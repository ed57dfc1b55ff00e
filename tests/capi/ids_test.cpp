// The clip-identifier exports over the clip-chain variant, which only the engine hands out: a host
// cannot build one through the C interface, but reads the ones it is given with these functions.
extern "C" {
#include "capi/include/vexil.h"
}

#include "hamper/boxes.h"
#include "vexil_api/src/display_item.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using vexil::api::ClipId;
using vexil::api::PipelineId;

VexilClipId* clip_handle(ClipId id) {
  return reinterpret_cast<VexilClipId*>(hamper::ValueBox<ClipId>::into_raw(id));
}

TEST(ClipIdExportTest, ClipChainIsValidAndNeverRootWhateverItsId) {
  for (uint64_t chain : {uint64_t{0}, ClipId::kInvalidIndex}) {
    VexilClipId* clip = clip_handle(ClipId::clip_chain(chain, PipelineId{6, 9}));
    EXPECT_TRUE(vexil_clip_id_is_valid(clip)) << chain;
    EXPECT_FALSE(vexil_clip_id_is_root(clip)) << chain;
    VexilPipelineId* pipeline = vexil_clip_id_get_pipeline_id(clip);
    EXPECT_EQ(vexil_pipeline_id_get_source_id(pipeline), 6u);
    EXPECT_EQ(vexil_pipeline_id_get_id(pipeline), 9u);
    vexil_pipeline_id_drop(pipeline);
    vexil_clip_id_drop(clip);
  }
}

}  // namespace
