/*
 * Checks how filter data becomes a cache key. A function type and a flat value list turn into a
 * typed component per channel, and four components form a key whose equality and hash follow the
 * bits of the floats.
 */
#include "vexil/src/filterdata_key.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/death/exact_text.h"

namespace vexil {
namespace {

using api::ComponentTransferFuncType;
using C = SFilterDataComponent;

TEST(SFilterDataComponentTest, FromFuncTypeValuesReadsWhatEachFunctionNeeds) {
  // Four values are more than Linear and Gamma use: they take the first two and three, while Table
  // and Discrete keep the whole list.
  const std::vector<float> values = {0.25f, 2, 3, 4};
  struct Case {
    ComponentTransferFuncType type;
    C expected;
  };
  const Case cases[] = {
      {ComponentTransferFuncType::Identity, {C::Identity{}}},
      {ComponentTransferFuncType::Table, {C::Table{values}}},
      {ComponentTransferFuncType::Discrete, {C::Discrete{values}}},
      {ComponentTransferFuncType::Linear, {C::Linear{0.25f, 2}}},
      {ComponentTransferFuncType::Gamma, {C::Gamma{0.25f, 2, 3}}},
      // A byte that names no function.
      {static_cast<ComponentTransferFuncType>(9), {C::Identity{}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(C::from_functype_values(c.type, values), c.expected) << static_cast<int>(c.type);
  }
}

TEST(SFilterDataComponentTest, TooFewValuesAreFatalNotRead) {
  const std::vector<float> one = {1};
  // Gamma needs three values. Index 0 is read, and index 1 is the first to miss.
  EXPECT_DEATH(C::from_functype_values(ComponentTransferFuncType::Gamma, one),
               vx_test::exact("index out of bounds: the len is 1 but the index is 1"));
}

TEST(SFilterDataKeyTest, KeysCompareAndHashValuesByBitPattern) {
  // Puts v in the red channel's table, so two keys differ in that one float only.
  auto key = [](float v) {
    return SFilterDataKey{{{C::Table{{v, 1}}}, {C::Identity{}}, {C::Linear{1, 0}}, {}}};
  };
  EXPECT_EQ(key(0.5f), key(0.5f));
  EXPECT_EQ(hash_of(key(0.5f)), hash_of(key(0.5f)));
  // The two zeros compare equal as floats, so this holds only because the bits are compared.
  EXPECT_NE(key(0.0f), key(-0.0f));
  EXPECT_NE(hash_of(key(0.0f)), hash_of(key(-0.0f)));
  // A table and a discrete function of the same values are different functions.
  SFilterDataKey discrete = key(0.5f);
  discrete.data.r_func = {C::Discrete{{0.5f, 1}}};
  EXPECT_NE(discrete, key(0.5f));
  EXPECT_NE(hash_of(discrete), hash_of(key(0.5f)));

  EXPECT_FALSE(key(0.5f).data.is_identity());
  // Default components are identities, so an empty value is the identity filter.
  EXPECT_TRUE(SFilterData{}.is_identity());
}

}  // namespace
}  // namespace vexil
