#include "platform/httprule/query_filter.h"

#include <gtest/gtest.h>

namespace platform::httprule {
namespace {

TEST(QueryFilterTest, HeldPathsAndPathsBelowThemAreFiltered) {
  // Holds "full_name.name".
  const QueryFilter one({{"full_name", 0}, {"name", 1}}, {1, 1, 1, 0}, {0, 1, 2, 3});
  // Holds "a" and "b.c": codes a 0, b 1, c 2, end mark 3.
  const QueryFilter two({{"a", 0}, {"b", 1}, {"c", 2}}, {1, 0, 2, 0, 2, 0}, {0, 1, 1, 2, 3, 5});
  const QueryFilter empty;
  struct Case {
    const QueryFilter* filter;
    std::string path;
    bool filtered;
  };
  const std::vector<Case> cases = {
      {&one, "full_name.name", true},
      {&one, "full_name.name.x", true},
      {&one, "full_name", false},
      {&one, "full_name.org_id", false},
      {&one, "full_name.vorthal_namespace", false},
      {&one, "name", false},
      {&one, "", false},
      {&one, "full_name.", false},
      {&two, "a", true},
      {&two, "a.z", true},
      {&two, "b.c", true},
      {&two, "b", false},
      {&two, "c", false},
      {&empty, "full_name.name", false},
      {&empty, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter->Filtered(c.path), c.filtered) << c.path;
  }
}

TEST(QueryFilterTest, InconsistentTablesAreSafe) {
  // Bases and codes pointing outside check, negative bases, short base.
  const QueryFilter broken({{"a", 0}, {"b", 5}}, {-7, 100}, {0, 1, 2});
  for (const char* path : {"a", "a.b", "b", "b.a", ""}) EXPECT_FALSE(broken.Filtered(path));
}

}  // namespace
}  // namespace platform::httprule
