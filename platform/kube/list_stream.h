#ifndef PLATFORM_KUBE_LIST_STREAM_H_
#define PLATFORM_KUBE_LIST_STREAM_H_

// A list answer parsed item by item while it arrives, so that a page of
// large objects is never held whole, neither as text nor parsed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/kube/options.h"
#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace platform::kube {

// Called with each item of a list in order; an error ends the listing.
using ItemFunc = std::function<Status(Unstructured& item)>;

// Splits the JSON text of a list, fed in chunks of any size, into its
// items: each is parsed and handed to the item function as soon as its
// closing brace arrives, with the list's kind (less "List") and apiVersion
// filled in as UnstructuredList::FromJSON does. The rest of the object (its
// kind, apiVersion and metadata) is kept for Finish. An item of well-formed
// JSON that cannot be decoded (nested too deep) is skipped alone: counted,
// and told to the undecodable function with its identity; an item that is
// not well-formed ends the listing.
class ListStreamParser {
 public:
  // The largest item accepted; the API server stores objects of a few MiB
  // at most.
  static constexpr size_t kMaxItemBytes = 16 << 20;
  // The largest text outside the items.
  static constexpr size_t kMaxEnvelopeBytes = 1 << 20;

  explicit ListStreamParser(ItemFunc item, UndecodableFunc undecodable = nullptr)
      : item_(std::move(item)), undecodable_(std::move(undecodable)) {}

  // The next piece of the text. After an error the parser takes no more.
  Status Feed(std::string_view chunk);
  // After the last piece: the list without its items.
  Result<UnstructuredList> Finish();
  // The list's continue token once its items have begun, when it came
  // before them (the API server sends it first); empty otherwise. Finish's
  // list has the final word.
  const std::string& continue_before_items() const { return continue_before_items_; }

 private:
  // Where the text has got to. Each state has its own Feed function, which
  // takes from the front of the rest of the chunk until the chunk ends or it
  // hands over to the next state.
  enum class State {
    // Blanks before the list's "{".
    kBeforeList,
    // The list object outside its items: kept whole in envelope_.
    kEnvelope,
    // Inside the "items" array, between two items.
    kBetweenItems,
    // Inside one item: its text is gathered in item_text_.
    kItem,
    // Blanks after the list's "}".
    kAfterList,
  };

  Status FeedBeforeList(std::string_view& rest);
  Status FeedEnvelope(std::string_view& rest);
  Status FeedBetweenItems(std::string_view& rest);
  Status FeedItem(std::string_view& rest);
  Status FeedAfterList(std::string_view& rest);
  // The items begin: what the envelope holds so far gives the kind and
  // apiVersion of every item and the continue token sent before them.
  void StartItems();
  Status Fail(std::string message);
  Status EndItem();
  // Moves the string state (in_string_, escape_) past `c`; true when `c` is
  // outside every string and not a quote.
  bool AdvanceStringState(char c);

  ItemFunc item_;
  UndecodableFunc undecodable_;
  Status error_;
  State state_ = State::kBeforeList;
  // Nesting of objects and arrays; 0 before the list's "{" and after its
  // "}".
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  // The last string completed directly in the list object: the key of the
  // value that follows it.
  std::string key_;
  bool key_in_progress_ = false;
  std::string item_text_;
  // Everything but the items' text.
  std::string envelope_;
  std::string item_kind_;
  std::string item_api_version_;
  std::string continue_before_items_;
};

// The item counts asked of the pages of one listing read item by item.
// What a page costs is its bytes and the time its reader takes over them,
// not its count: a page of 500 objects of 1 MB outlasts the API server's
// own bound on a request (about 60 s) under a slow reader. So each page
// asks for as many items as, at the sizes and the pace of the last page,
// fit in kPageBytes and in kPageTime, never more than the caller's limit
// nor kGrowth times the last page's; the first page, its items' sizes
// unknown, asks for kFirstPageItems at most.
class PageSizer {
 public:
  // What one page should bring and take, well within the server's bound.
  static constexpr size_t kPageBytes = 16 << 20;
  static constexpr std::chrono::seconds kPageTime{10};
  static constexpr int64_t kFirstPageItems = 32;
  static constexpr int64_t kGrowth = 4;

  // `max_items`: the caller's limit (at least 1).
  explicit PageSizer(int64_t max_items);

  // The limit of the next page.
  int64_t limit() const { return limit_; }
  // The last page brought `items` in `bytes` and took `time`, its reader's
  // work included; a page without items changes nothing.
  void Took(int64_t items, size_t bytes, std::chrono::nanoseconds time);

 private:
  int64_t max_;
  int64_t limit_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_LIST_STREAM_H_
