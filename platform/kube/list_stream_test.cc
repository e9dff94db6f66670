/*
 * Checks that a list parsed in pieces gives the same items and the same envelope wherever its text
 * is cut, that bad text or a failing item function ends the parse, and that page limits follow the
 * bytes and pace of earlier pages. Most parser tests go through Parse, which feeds one or two
 * pieces, calls Finish and gathers the results in an Outcome. They repeat each text over several
 * cuts, because the parser's string state, depth and half-gathered item have to survive the gap
 * between two Feed calls.
 */
#include "platform/kube/list_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "platform/kube/gojson.h"

namespace platform::kube {
namespace {

// Feeds `text` split at `cut` (one piece when cut is 0) and collects the
// items' names, or the error.
struct Outcome {
  // Kind and name of each item handed over, in order, those before an error included.
  std::vector<std::string> names;
  std::string error;
  UnstructuredList list;
  std::string continue_before_items;
};
// The second piece is fed only when the first one passed, and Finish is called only when all the
// text did, so error is the first one met.
Outcome Parse(const std::string& text, size_t cut = 0) {
  Outcome out;
  ListStreamParser p([&](Unstructured& item) {
    out.names.push_back(item.GetKind() + "/" + item.GetName());
    return Status();
  });
  Status s = p.Feed(std::string_view(text).substr(0, cut ? cut : text.size()));
  if (s.ok() && cut) s = p.Feed(std::string_view(text).substr(cut));
  // Read before Finish, as a caller would see it who asks for the next page ahead of the list's
  // end.
  out.continue_before_items = p.continue_before_items();
  auto l = s.ok() ? p.Finish() : Result<UnstructuredList>(s);
  if (!l.ok()) {
    out.error = l.status().message();
  } else {
    out.list = std::move(*l);
  }
  return out;
}

// Strings holding braces, brackets, quotes and escapes, a key "items" inside
// an item, and metadata after the items.
const std::string kList =
    R"( {"kind":"SecretList","apiVersion":"v1","metadata":{"resourceVersion":"42"},)"
    R"("items":[ {"metadata":{"name":"a","annotations":{"x":"}]\"{[\\"}},"items":[1,{}]},)"
    "\n"
    R"({"kind":"Other","metadata":{"name":"b"},"data":{"k":"\\\""}} ],)"
    R"("extra":{"continue":"no"},"metadata2":[]} )";

TEST(ListStreamParserTest, ItemsArriveWholeWhereverTheTextIsCut) {
  // Cut 0 feeds the text whole; the other cuts leave two pieces that are not empty, and one of
  // them parts a backslash from the character it escapes.
  for (size_t cut = 0; cut < kList.size(); ++cut) {
    SCOPED_TRACE(cut);
    Outcome o = Parse(kList, cut);
    ASSERT_EQ(o.error, "");
    // "a" has no kind and gets "Secret" from "SecretList", while "b" keeps its own "Other". The
    // nested "items" array of "a" stays part of that item.
    EXPECT_EQ(o.names, (std::vector<std::string>{"Secret/a", "Other/b"}));
    EXPECT_EQ(o.list.kind, "SecretList");
    EXPECT_EQ(o.list.resource_version, "42");
    // The items went to the item function; the envelope kept only the array's empty brackets.
    EXPECT_TRUE(o.list.items.empty());
  }
  // The same as the whole-text parse.
  auto whole = UnstructuredList::FromJSON(kList);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->items.size(), 2u);
  std::vector<Unstructured> streamed;
  ListStreamParser p([&](Unstructured& item) {
    // The parser's item ends with the call, so a copy is kept for the comparison.
    streamed.push_back(item);
    return Status();
  });
  ASSERT_TRUE(p.Feed(kList).ok());
  ASSERT_TRUE(p.Finish().ok());
  ASSERT_EQ(streamed.size(), 2u);
  // Compares the whole content, so the kind and apiVersion filled in from the list must match too.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(streamed[i].content(), whole->items[i].content());
}

// The continue token is told ahead of the items only when it comes before
// them, wherever the text is cut.
TEST(ListStreamParserTest, ContinueTokenAndEmptyLists) {
  const struct {
    const char* name;
    std::string text;
    size_t items;
    // Expected of continue_before_items() once the text is fed. The "[" alone is enough to set it,
    // so the empty array gives "tok"; null has no bracket and gives nothing.
    std::string before_items;
    std::string token;
  } kCases[] = {
      {"before the items",
       R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"7","continue":"tok"},)"
       R"("items":[{"metadata":{"name":"a"}}]})",
       1, "tok", "tok"},
      {"after the items",
       R"({"kind":"PodList","items":[{"metadata":{"name":"a"}}],"metadata":{"continue":"tok"}})", 1,
       "", "tok"},
      {"no items", R"({"kind":"PodList","metadata":{"continue":"tok"},"items":[]})", 0, "tok",
       "tok"},
      {"items null", R"({"kind":"PodList","metadata":{"continue":"tok"},"items":null})", 0, "",
       "tok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut < c.text.size(); ++cut) {
      SCOPED_TRACE(cut);
      Outcome o = Parse(c.text, cut);
      ASSERT_EQ(o.error, "");
      EXPECT_EQ(o.names.size(), c.items);
      EXPECT_EQ(o.continue_before_items, c.before_items);
      EXPECT_EQ(o.list.continue_token, c.token);
    }
  }
}

// An item nested deeper than the reader takes is skipped alone, told by
// its identity, and the items after it come, wherever the text is cut.
TEST(ListStreamParserTest, AnUndecodableItemIsSkippedAlone) {
  std::string deep = "1";
  // The brackets alone go one past kMaxJSONDepth while the text stays well-formed, so the item is
  // skipped and does not end the listing.
  for (int i = 0; i < kMaxJSONDepth + 1; ++i) deep = "[" + deep + "]";
  const std::string text =
      R"({"kind":"WidgetList","apiVersion":"g.example/v1","metadata":{"resourceVersion":"9"},)"
      R"("items":[{"metadata":{"name":"a","namespace":"ns"}},)"
      R"({"spec":)" +
      deep +
      R"(,"metadata":{"name":"deep","namespace":"ns","resourceVersion":"8"}},)"
      R"({"metadata":{"name":"b","namespace":"ns"}}]})";
  // After the whole text come three cuts inside the deep item: two among its opening brackets, the
  // last in the key "resourceVersion" that follows them.
  for (size_t cut : {size_t{0}, size_t{150}, text.size() / 2, text.size() - 60}) {
    SCOPED_TRACE(cut);
    std::vector<std::string> names;
    std::vector<std::string> told;
    ListStreamParser p(
        [&](Unstructured& item) {
          names.push_back(item.GetName());
          return Status();
        },
        [&](const Unstructured& identity, const Status& error) {
          told.push_back(identity.GetKind() + " " + ObjectKeyOf(identity) + " " +
                         identity.GetResourceVersion() + ": " + error.message());
        });
    ASSERT_TRUE(p.Feed(std::string_view(text).substr(0, cut ? cut : text.size())).ok());
    if (cut) {
      ASSERT_TRUE(p.Feed(std::string_view(text).substr(cut)).ok());
    }
    auto l = p.Finish();
    ASSERT_TRUE(l.ok()) << l.status().message();
    EXPECT_EQ(l->resource_version, "9");
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // Told once. The item names no kind or apiVersion, so "Widget" and "g.example/v1" come from
    // the list.
    EXPECT_EQ(told, (std::vector<std::string>{
                        "Widget ns/deep 8: cannot decode Widget ns/deep (apiVersion g.example/v1, "
                        "resourceVersion 8): JSON nested deeper than 1000 levels"}));
  }
}

TEST(ListStreamParserTest, BadTextFailsAndStopsTheItems) {
  // As long by itself as an item may be, so the JSON around it puts the item over the bound; the
  // envelope's bound is smaller still.
  const std::string big(ListStreamParser::kMaxItemBytes, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string error;
    // Items handed over before the error; they are not taken back.
    size_t items = 0;
  } cases[] = {
      {"not an object", "[1,2]", "decoding list: not a JSON object"},
      {"not an object after blanks", " \n\t[1,2]", "decoding list: not a JSON object"},
      {"cut short", R"({"kind":"PodList","items":[{"metadata":{"name":"a"}},{"met)",
       "decoding list: unexpected end of JSON input", 1},
      {"item not an object", R"({"items":[{"metadata":{"name":"a"}},"x"]})",
       "decoding list: an item is not an object", 1},
      {"invalid item", R"({"items":[{"metadata":{"name":"a"}},{"a":tru}]})",
       "decoding list: invalid JSON item", 1},
      {"text after the list", R"({"items":[]} {})", "decoding list: text after the list"},
      {"text after the list and its blanks", "{\"items\":[{}]}\n \n,",
       "decoding list: text after the list", 1},
      {"item too large", R"({"items":[{"data":")" + big + R"("}]})",
       "decoding list: an item is larger than 16777216 bytes"},
      {"envelope too large", R"({"kind":")" + big + R"("})",
       "decoding list: more than 1048576 bytes outside the items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and cut inside each state the text passes through: at every
    // place of a short text; a long one in its middle, where each piece is
    // within the bound and the two together are not.
    std::vector<size_t> cuts = {0};
    if (c.text.size() < 100) {
      for (size_t cut = 1; cut < c.text.size(); ++cut) cuts.push_back(cut);
    } else {
      cuts.push_back(c.text.size() / 2);
    }
    for (size_t cut : cuts) {
      SCOPED_TRACE(cut);
      Outcome o = Parse(c.text, cut);
      // The message must not depend on the cut, though the error may come from the first Feed, the
      // second or Finish.
      EXPECT_EQ(o.error, c.error);
      EXPECT_EQ(o.names.size(), c.items);
    }
  }
}

TEST(ListStreamParserTest, AnItemFunctionErrorEndsTheListing) {
  int calls = 0;
  ListStreamParser p([&](Unstructured&) {
    ++calls;
    return Status::Error("stop");
  });
  // The function's own message comes back, with no "decoding list: " before it.
  EXPECT_EQ(p.Feed(kList).message(), "stop");
  // The kept error is returned before the new text is looked at.
  EXPECT_EQ(p.Feed("more").message(), "stop");
  EXPECT_EQ(p.Finish().status().message(), "stop");
  // kList holds two items in the one chunk; the second is not handed over once the first has
  // failed.
  EXPECT_EQ(calls, 1);
}

// Each page asks for what fits the bytes and the pace of the last one,
// within the caller's limit and a growth of four times a page.
TEST(PageSizerTest, TheNextPageFitsTheLastOnesBytesAndPace) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr size_t kMB = 1 << 20;
  const struct {
    const char* name;
    int64_t max_items;
    // Each page's items, bytes and time; then the limit of the page after.
    std::vector<std::tuple<int64_t, size_t, milliseconds>> pages;
    // The limit before any page: the smaller of max_items and 32.
    int64_t first;
    // The limit after all the pages. The first case goes from 32 to 128, then 4 * 128 = 512 is cut
    // to 500. The page that shrank falls to 16 for its bytes, then grows to 4 * 16 = 64.
    int64_t next;
  } kCases[] = {
      {"small objects grow to the caller's limit",
       500,
       {{32, 32 << 10, milliseconds(5)}, {128, 128 << 10, milliseconds(9)}},
       32,
       500},
      {"a caller's limit below the first page's", 10, {{10, 10 << 10, milliseconds(1)}}, 10, 10},
      {"objects of 1 MB: sixteen a page", 500, {{32, 32 * kMB, seconds(2)}}, 32, 16},
      {"objects of 4 MB: four a page", 500, {{16, 64 * kMB, seconds(2)}}, 32, 4},
      {"a slow reader: what it reads in ten seconds", 500, {{32, 32 << 10, seconds(16)}}, 32, 20},
      {"an object larger than a page: one a page", 500, {{1, 20 * kMB, seconds(1)}}, 32, 1},
      {"a reader slower than one item in ten seconds: one a page",
       500,
       {{2, 2 << 10, seconds(60)}},
       32,
       1},
      {"a page without items changes nothing", 500, {{0, 100, seconds(1)}}, 32, 32},
      {"a page that shrank grows again",
       500,
       {{32, 32 * kMB, seconds(2)}, {16, 16 << 10, milliseconds(3)}},
       32,
       64},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PageSizer sizer(c.max_items);
    EXPECT_EQ(sizer.limit(), c.first);
    // Growth is reckoned from the limit the page before left, so the pages are told in order.
    for (const auto& [items, bytes, time] : c.pages) sizer.Took(items, bytes, time);
    EXPECT_EQ(sizer.limit(), c.next);
  }
}

}  // namespace
}  // namespace platform::kube
