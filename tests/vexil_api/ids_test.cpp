/*
 * Checks the debug text of the identifier types and that they work as map keys and in ordering.
 */
#include "vexil_api/src/ids.h"

#include <gtest/gtest.h>

namespace vexil::api {
namespace {

TEST(IdsTest, TextualForms) {
  EXPECT_EQ(debug_string(IdNamespace{5}), "IdNamespace(5)");
  EXPECT_EQ(debug_string(Epoch{3}), "Epoch(3)");
  EXPECT_EQ(debug_string(PipelineId{1, 2}), "PipelineId(1, 2)");
  EXPECT_EQ(debug_string(DocumentId{IdNamespace{1}, 2}),
            "DocumentId { namespace_id: IdNamespace(1), id: 2 }");
  EXPECT_EQ(debug_string(ExternalImageId{7}), "ExternalImageId(7)");
  EXPECT_EQ(debug_string(PropertyBindingId{IdNamespace{4}, 9}),
            "PropertyBindingId { namespace: IdNamespace(4), uid: 9 }");
}

// The namespace is part of both equality and hash: the third write hits the first entry again,
// while the same id under namespace 2 keeps its own.
TEST(IdsTest, KeysFromDifferentNamespacesStayApartInMaps) {
  HashMap<DocumentId, int> docs;
  docs[DocumentId{IdNamespace{1}, 0}] = 1;
  docs[DocumentId{IdNamespace{2}, 0}] = 2;
  docs[DocumentId{IdNamespace{1}, 0}] = 3;
  EXPECT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs.at(DocumentId{IdNamespace{1}, 0}), 3);
  EXPECT_EQ(PipelineId{}, PipelineId::dummy());
  // The first number decides the order before the second: (0, 5) sorts before (1, 0).
  EXPECT_LT((PipelineId{0, 5}), (PipelineId{1, 0}));
}

}  // namespace
}  // namespace vexil::api
