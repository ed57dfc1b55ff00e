// The whole typed geometry library.
#pragma once

#include "geom/angle.h"
#include "geom/point.h"
#include "geom/rect.h"
#include "geom/scalar.h"
#include "geom/scale.h"
#include "geom/side_offsets.h"
#include "geom/transform.h"
#include "geom/units.h"
