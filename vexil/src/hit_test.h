// The items of one scene that a hit test can find. Filled by scene building, then shared
// read-only between the scene and the render backend's hit tester. The item lists arrive with
// the hit-testing list of scene building.
#pragma once

namespace vexil {

struct HitTestingScene {};

}  // namespace vexil
