/*
 * Checks selectors from text to match result: label selectors through a table run against one
 * fixed label set, malformed ones through Parse alone, and field selectors against a small JSON
 * object.
 */
#include "platform/manager/selector.h"

#include <gtest/gtest.h>

namespace platform::manager {
namespace {

TEST(LabelSelectorTest, Table) {
  const kube::StringMap labels{{"app", "web"}, {"tier", "front"}, {"x.io/part", "a"}};
  struct Case {
    const char* selector;
    bool matches;
  } cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app=db", false},
      {"app!=db", true},
      {"missing!=db", true},
      {"app in (db, web)", true},
      {"app notin (db,web)", false},
      {"tier", true},
      {"!tier", false},
      {"!deploytool.pkgsuite.example/app", true},
      {"!x.io/part,app=web", false},
      {"app=web,tier=front", true},
  };
  for (const auto& c : cases) {
    auto s = LabelSelector::Parse(c.selector);
    ASSERT_TRUE(s.ok()) << c.selector << ": " << s.status().message();
    EXPECT_EQ(s->Matches(labels), c.matches) << c.selector;
  }
}

TEST(LabelSelectorTest, RejectsMalformed) {
  // These fail in turn on an unclosed parenthesis, a space in a key, an empty key, text after the
  // closing parenthesis, and "=" inside a value.
  for (const char* bad : {"app in (a", "a b", "=x", "app in ()x", "k=v=w"}) {
    EXPECT_FALSE(LabelSelector::Parse(bad).ok()) << bad;
  }
}

TEST(FieldSelectorTest, ExactMatchesOnPaths) {
  // spec.n is a number, so the term "spec.n=3" passes by comparing its JSON text.
  kube::Json obj = {{"metadata", {{"name", "n"}, {"namespace", "ns"}}}, {"spec", {{"n", 3}}}};
  auto s = FieldSelector::Parse("metadata.name=n,metadata.namespace==ns,spec.n=3");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->Matches(obj));
  auto other = FieldSelector::Parse("metadata.name=m");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->Matches(obj));
  // Field selectors have no inequality, so this fails in Parse, before matching.
  EXPECT_FALSE(FieldSelector::Parse("metadata.name!=n").ok());
}

}  // namespace
}  // namespace platform::manager
