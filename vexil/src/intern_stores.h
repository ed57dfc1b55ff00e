// The frame side's `DataStores`: one data store per interned kind of a document, kept by the
// render backend, in the interning order of vexil/src/intern_set.h.
#pragma once

#include "vexil/src/clip_node.h"
#include "vexil/src/filterdata.h"
#include "vexil/src/intern.h"
#include "vexil/src/intern_set.h"
#include "vexil/src/prim_store/borders.h"
#include "vexil/src/prim_store/gradient.h"
#include "vexil/src/prim_store/image_data.h"
#include "vexil/src/prim_store/simple_templates.h"
#include "vexil/src/prim_store/text_run.h"
#include "vexil/src/profiler.h"

namespace vexil {

// The frame-side template of a kind, declared by specialising this trait for every kind.
template <typename Kind>
struct InternTemplate;

template <>
struct InternTemplate<ClipIntern> {
  using type = ClipNode;
};

template <>
struct InternTemplate<ImageIntern> {
  using type = ImagePrimTemplate;
};
template <>
struct InternTemplate<YuvImageIntern> {
  using type = YuvImagePrimTemplate;
};
template <>
struct InternTemplate<LinearGradientIntern> {
  using type = LinearGradientTemplate;
};
template <>
struct InternTemplate<RadialGradientIntern> {
  using type = RadialGradientTemplate;
};
template <>
struct InternTemplate<PrimitiveIntern> {
  using type = PrimitiveTemplate;
};

template <>
struct InternTemplate<LineDecorationIntern> {
  using type = LineDecorationTemplate;
};

template <>
struct InternTemplate<NormalBorderIntern> {
  using type = NormalBorderTemplate;
};

template <>
struct InternTemplate<ImageBorderIntern> {
  using type = ImageBorderTemplate;
};

template <>
struct InternTemplate<TextRunIntern> {
  using type = TextRunTemplate;
};

template <>
struct InternTemplate<FilterDataIntern> {
  using type = SFilterDataTemplate;
};

template <>
struct InternTemplate<PictureIntern> {
  using type = PictureTemplate;
};

template <>
struct InternTemplate<BackdropIntern> {
  using type = BackdropTemplate;
};

template <typename Kind>
using DataStoreOf = DataStore<Kind, typename InternTemplate<Kind>::type>;

struct DataStores {
#define VX_DATA_STORE(name, Kind) DataStoreOf<Kind> name;
  VX_FOR_EACH_INTERN_KIND(VX_DATA_STORE)
#undef VX_DATA_STORE

  // Applies one build's thirteen lists in interning order, each setting its kind's counter.
  void apply_updates(InternerUpdates updates, InternProfileCounters& counters) {
#define VX_APPLY(name, Kind) name.apply_updates(std::move(updates.name), counters.name);
    VX_FOR_EACH_INTERN_KIND(VX_APPLY)
#undef VX_APPLY
  }
};

}  // namespace vexil
