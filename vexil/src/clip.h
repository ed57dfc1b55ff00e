// The clip store of one scene: the clip chains that primitives name by `ClipChainId`. The
// chain links and the per-frame lists arrive with the clip chains of scene building.
#pragma once

namespace vexil {

struct ClipStore {};

}  // namespace vexil
