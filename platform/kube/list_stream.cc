#include "platform/kube/list_stream.h"

#include <algorithm>

#include "platform/kube/gojson.h"

namespace platform::kube {

Status ListStreamParser::Fail(std::string message) {
  error_ = Status::Error("decoding list: " + std::move(message));
  return error_;
}

bool ListStreamParser::Structural(char c) {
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
  item_text_.clear();
  // Through the bounded reader: an item nested too deep is refused before
  // anything recurses over it.
  if (!parsed.ok() || !parsed->is_object()) return Fail("invalid JSON item");
  Json j = std::move(*parsed);
  if (!j.contains("kind")) j["kind"] = item_kind_;
  if (!j.contains("apiVersion")) j["apiVersion"] = item_api_version_;
  Unstructured u(std::move(j));
  if (Status s = item_(u); !s.ok()) {
    error_ = s;
    return s;
  }
  return Status();
}

Status ListStreamParser::Feed(std::string_view chunk) {
  if (!error_.ok()) return error_;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (in_item_) {
      // The item's text in one run, up to its closing brace or the chunk's end.
      size_t end = i;
      while (end < chunk.size()) {
        if (in_string_ && !escape_) {
          end = NextQuoteOrBackslash(chunk, end);
          if (end == chunk.size()) break;
        }
        const char d = chunk[end];
        if (Structural(d)) {
          if (d == '{' || d == '[') {
            ++depth_;
          } else if ((d == '}' || d == ']') && --depth_ == 2) {
            break;
          }
        }
        ++end;
      }
      const bool closed = end < chunk.size();
      const size_t n = end - i + (closed ? 1 : 0);
      if (item_text_.size() + n > kMaxItemBytes) {
        return Fail("an item is larger than " + std::to_string(kMaxItemBytes) + " bytes");
      }
      item_text_.append(chunk.substr(i, n));
      i = end;
      if (closed) {
        in_item_ = false;
        if (Status s = EndItem(); !s.ok()) return s;
      }
      continue;
    }
    if (ended_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      return Fail("text after the list");
    }
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c != '{') return Fail("not a JSON object");
      started_ = true;
    }
    if (in_items_ && depth_ == 2 && !in_string_) {
      // Between items.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') continue;
      if (c == '{') {
        in_item_ = true;
        depth_ = 3;
        item_text_.assign(1, c);
        continue;
      }
      if (c != ']') return Fail("an item is not an object");
      in_items_ = false;
    }
    if (envelope_.size() >= kMaxEnvelopeBytes) {
      return Fail("more than " + std::to_string(kMaxEnvelopeBytes) + " bytes outside the items");
    }
    envelope_.push_back(c);
    const bool was_in_string = in_string_;
    if (!Structural(c)) {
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
    switch (c) {
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 2 && c == '[' && key_ == "items") {
          in_items_ = true;
          // The list's kind and apiVersion come before its items; they
          // complete each item as FromJSON does.
          auto head = UnstructuredList::FromJSON(envelope_ + "]}");
          if (head.ok()) {
            item_kind_ = head->kind;
            if (item_kind_.size() > 4 && item_kind_.ends_with("List")) {
              item_kind_.resize(item_kind_.size() - 4);
            }
            item_api_version_ = head->api_version;
            continue_before_items_ = head->continue_token;
          }
        }
        break;
      case '}':
      case ']':
        if (--depth_ == 0) ended_ = true;
        break;
      default:
        break;
    }
  }
  return Status();
}

Result<UnstructuredList> ListStreamParser::Finish() {
  if (!error_.ok()) return error_;
  if (!ended_) return Fail("unexpected end of JSON input");
  auto l = UnstructuredList::FromJSON(envelope_);
  if (!l.ok()) return Fail(std::string(l.status().message()));
  return l;
}

PageSizer::PageSizer(int64_t max_items)
    : max_(std::max<int64_t>(1, max_items)), limit_(std::min(max_, kFirstPageItems)) {}

void PageSizer::Took(int64_t items, size_t bytes, std::chrono::nanoseconds time) {
  if (items <= 0) return;
  const int64_t per_item = std::max<int64_t>(1, static_cast<int64_t>(bytes) / items);
  int64_t next = std::min(max_, limit_ * kGrowth);
  next = std::min(next, static_cast<int64_t>(kPageBytes) / per_item);
  if (time > kPageTime) {
    // Of the page's pace: items * kPageTime / time, without overflow.
    next = std::min(next, static_cast<int64_t>(static_cast<double>(items) * kPageTime / time));
  }
  limit_ = std::max<int64_t>(1, next);
}

}  // namespace platform::kube
