/*
 * Checks the exact text ObjectWriter gives when writers are put into other writers, singly and as
 * lists, in both styles. Indentation has to follow the final depth, although an inner writer is
 * filled before it is placed anywhere.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace ombrelyte::json {
namespace {

TEST(ObjectWriterTest, NestedObjectsAndListsOfObjectsAreIndentedByDepth) {
  ObjectWriter inner(ObjectWriter::Style::kIndented);
  inner.string("name", "a<b");
  inner.stringList("list", std::vector<std::string>{"x"});
  ObjectWriter outer(ObjectWriter::Style::kIndented);
  outer.object("inner", inner);
  // The same writer is placed a second time, one level deeper: "name" is indented by six spaces
  // under "inner" and by eight within "items".
  outer.objectList("items", {inner});
  outer.objectList("none", {});
  outer.object("empty", ObjectWriter(ObjectWriter::Style::kIndented));
  outer.null("nothing");
  ObjectWriter top(ObjectWriter::Style::kIndented);
  top.object("outer", outer);
  EXPECT_EQ(top.finish(),
            "{\n"
            "  \"outer\": {\n"
            "    \"inner\": {\n"
            "      \"name\": \"a\\u003cb\",\n"
            "      \"list\": [\n"
            "        \"x\"\n"
            "      ]\n"
            "    },\n"
            "    \"items\": [\n"
            "      {\n"
            "        \"name\": \"a\\u003cb\",\n"
            "        \"list\": [\n"
            "          \"x\"\n"
            "        ]\n"
            "      }\n"
            "    ],\n"
            "    \"none\": [],\n"
            "    \"empty\": {},\n"
            "    \"nothing\": null\n"
            "  }\n"
            "}");

  // The compact style puts no blank or line break between tokens, even around nested objects.
  ObjectWriter compact(ObjectWriter::Style::kCompact);
  ObjectWriter item(ObjectWriter::Style::kCompact);
  item.integer("n", 1);
  compact.objectList("items", {item, item});
  compact.object("one", item);
  EXPECT_EQ(compact.finish(), R"({"items":[{"n":1},{"n":1}],"one":{"n":1}})");
}

}  // namespace
}  // namespace ombrelyte::json
