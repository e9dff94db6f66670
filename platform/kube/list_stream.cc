/*
 * Cuts the JSON text of a list into items as its chunks arrive, and works out how many items the
 * next page may ask for. Feed runs a state machine whose steps take text from the front of one
 * shared view and either use it up or move state_ on. String state and depth_ outlive a chunk, so
 * a cut may fall even inside an escape. envelope_ keeps the text around the items, the array's
 * brackets included, and Finish parses it as a list without items.
 */
#include "platform/kube/list_stream.h"

#include <algorithm>

#include "platform/kube/gojson.h"
#include "platform/kube/metrics.h"
#include "platform/kube/object_identity.h"

namespace platform::kube {

Status ListStreamParser::Fail(std::string message) {
  error_ = Status::Error("decoding list: " + std::move(message));
  return error_;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// A backslash covers just the next character: in "a\\" the second one clears escape_, so the quote
// after it closes the string. Both quotes of a string return false, as do the characters between
// them.
bool ListStreamParser::AdvanceStringState(char c) {
  if (in_string_) {
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return false;
  }
  if (c == '"') {
    in_string_ = true;
    return false;
  }
  return true;
}

Status ListStreamParser::EndItem() {
  auto parsed = ParseJSON(item_text_);
  // Through the bounded reader: an item nested too deep is refused before
  // anything recurses over it, and skipped alone when its text is sound.
  if (!parsed.ok()) {
    // The identity is read from the item's text, so the text is cleared only after the scan. When
    // the scan succeeds, OK is returned and the listing goes on.
    auto id = ScanObjectIdentity(item_text_);
    item_text_.clear();
    if (!id.ok()) return Fail("invalid JSON item");
    if (id->kind.empty()) id->kind = item_kind_;
    if (id->api_version.empty()) id->api_version = item_api_version_;
    RecordUndecodableObject(id->api_version, id->kind);
    if (undecodable_)
      undecodable_(IdentityObject(*id), UndecodableObjectError(*id, parsed.status()));
    return Status();
  }
  item_text_.clear();
  if (!parsed->is_object()) return Fail("invalid JSON item");
  Json j = std::move(*parsed);
  if (!j.contains("kind")) j["kind"] = item_kind_;
  if (!j.contains("apiVersion")) j["apiVersion"] = item_api_version_;
  Unstructured u(std::move(j));
  if (Status s = item_(u); !s.ok()) {
    // Kept without the "decoding list: " prefix, so the caller gets back what its own function
    // returned.
    error_ = s;
    return s;
  }
  return Status();
}

Status ListStreamParser::Feed(std::string_view chunk) {
  if (!error_.ok()) return error_;
  // One chunk may hold many items. The loop ends because a step that takes nothing, as at the
  // list's "{" or the items' "]", changes state_, and the envelope then takes that character or
  // fails.
  while (!chunk.empty()) {
    Status s;
    switch (state_) {
      case State::kBeforeList:
        s = FeedBeforeList(chunk);
        break;
      case State::kEnvelope:
        s = FeedEnvelope(chunk);
        break;
      case State::kBetweenItems:
        s = FeedBetweenItems(chunk);
        break;
      case State::kItem:
        s = FeedItem(chunk);
        break;
      case State::kAfterList:
        s = FeedAfterList(chunk);
        break;
    }
    if (!s.ok()) return s;
  }
  return Status();
}

Status ListStreamParser::FeedBeforeList(std::string_view& rest) {
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return Status();
  if (rest.front() != '{') return Fail("not a JSON object");
  // The envelope takes the "{" itself.
  state_ = State::kEnvelope;
  return Status();
}

Status ListStreamParser::FeedEnvelope(std::string_view& rest) {
  while (!rest.empty()) {
    if (envelope_.size() >= kMaxEnvelopeBytes) {
      return Fail("more than " + std::to_string(kMaxEnvelopeBytes) + " bytes outside the items");
    }
    const char c = rest.front();
    rest.remove_prefix(1);
    envelope_.push_back(c);
    const bool was_in_string = in_string_;
    if (!AdvanceStringState(c)) {
      if (!was_in_string) {
        // A string opens; directly in the list object it may be a key.
        key_.clear();
        key_in_progress_ = depth_ == 1;
      } else if (!in_string_) {
        key_in_progress_ = false;
      } else if (key_in_progress_ && key_.size() < 64) {
        key_.push_back(c);
      }
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth_;
      // The "[" is already in envelope_. With "items":null no bracket follows the key, so the null
      // stays envelope text.
      if (depth_ == 2 && c == '[' && key_ == "items") {
        StartItems();
        return Status();
      }
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        state_ = State::kAfterList;
        return Status();
      }
    }
  }
  return Status();
}

void ListStreamParser::StartItems() {
  state_ = State::kBetweenItems;
  // The list's kind and apiVersion come before its items; they complete
  // each item as FromJSON does.
  auto head = UnstructuredList::FromJSON(envelope_ + "]}");
  // No failure here: the items go on without defaults, and Finish parses the same text again
  // within the whole envelope.
  if (!head.ok()) return;
  item_kind_ = head->kind;
  // "PodList" gives "Pod"; a plain "List" has nothing before the suffix and stays as it is.
  if (item_kind_.size() > 4 && item_kind_.ends_with("List")) {
    item_kind_.resize(item_kind_.size() - 4);
  }
  item_api_version_ = head->api_version;
  continue_before_items_ = head->continue_token;
}

Status ListStreamParser::FeedBetweenItems(std::string_view& rest) {
  while (!rest.empty() && (IsBlank(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
  if (rest.empty()) return Status();
  if (rest.front() == '{') {
    rest.remove_prefix(1);
    state_ = State::kItem;
    // The list object, its items array and this "{" make three; the item ends when a closer brings
    // depth_ back to 2.
    depth_ = 3;
    item_text_.assign(1, '{');
    return Status();
  }
  if (rest.front() != ']') return Fail("an item is not an object");
  // The envelope takes the "]" that ends the items.
  state_ = State::kEnvelope;
  return Status();
}

Status ListStreamParser::FeedItem(std::string_view& rest) {
  // The item's text in one run, up to its closing brace or the chunk's end.
  // Scanned through a local copy of the view: through the reference it
  // would be read again from memory after every call.
  const std::string_view text = rest;
  size_t end = 0;
  bool closed = false;
  while (end < text.size()) {
    // Inside a string only a quote or backslash matters, so the rest is jumped over. With an
    // escape pending the next character must go through AdvanceStringState, or an escaped quote
    // would end the string.
    if (in_string_ && !escape_) {
      end = NextQuoteOrBackslash(text, end);
      if (end == text.size()) break;
    }
    const char c = text[end++];
    if (!AdvanceStringState(c)) continue;
    if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 2) {
      closed = true;
      break;
    }
  }
  // Counts the pieces from earlier chunks too, and comes before the append, so item_text_ does not
  // grow past the bound.
  if (item_text_.size() + end > kMaxItemBytes) {
    return Fail("an item is larger than " + std::to_string(kMaxItemBytes) + " bytes");
  }
  item_text_.append(text.substr(0, end));
  rest.remove_prefix(end);
  if (!closed) return Status();
  state_ = State::kBetweenItems;
  return EndItem();
}

Status ListStreamParser::FeedAfterList(std::string_view& rest) {
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return Status();
  return Fail("text after the list");
}

Result<UnstructuredList> ListStreamParser::Finish() {
  if (!error_.ok()) return error_;
  if (state_ != State::kAfterList) return Fail("unexpected end of JSON input");
  auto l = UnstructuredList::FromJSON(envelope_);
  if (!l.ok()) return Fail(std::string(l.status().message()));
  return l;
}

// limit_ is worked out from max_, which must therefore stay declared before it. A caller's limit
// of 500 starts at 32, one of 10 at 10.
PageSizer::PageSizer(int64_t max_items)
    : max_(std::max<int64_t>(1, max_items)), limit_(std::min(max_, kFirstPageItems)) {}

// After a limit of 32, a page of 32 items in 32 MiB taking two seconds may grow to 128 by count
// but only to 16 by bytes, so 16 is next.
void PageSizer::Took(int64_t items, size_t bytes, std::chrono::nanoseconds time) {
  if (items <= 0) return;
  const int64_t per_item = std::max<int64_t>(1, static_cast<int64_t>(bytes) / items);
  int64_t next = std::min(max_, limit_ * kGrowth);
  next = std::min(next, static_cast<int64_t>(kPageBytes) / per_item);
  // 32 items in 16 seconds give 32 * 10 / 16 = 20.
  if (time > kPageTime) {
    // Of the page's pace: items * kPageTime / time, without overflow.
    next = std::min(next, static_cast<int64_t>(static_cast<double>(items) * kPageTime / time));
  }
  // Either quotient can round down to 0, as the one for bytes does after a single object of 20
  // MiB.
  limit_ = std::max<int64_t>(1, next);
}

}  // namespace platform::kube
