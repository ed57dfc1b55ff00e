// The pictures and per-instance primitive data of one scene: scene building appends to it, and
// every frame pass walks it. The per-kind lists arrive with the primitive instance records.
#pragma once

namespace vexil {

struct PrimitiveStore {};

}  // namespace vexil
