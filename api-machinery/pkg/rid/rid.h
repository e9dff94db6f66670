#ifndef API_MACHINERY_PKG_RID_RID_H_
#define API_MACHINERY_PKG_RID_RID_H_

// Resource identifiers of control-plane resources: "rid:", the resource
// type's short name and each part of the full name, joined by ":". Parts hold
// no ":" of their own; nothing is escaped.

#include <string>
#include <utility>

#include "platform/status/status.h"

namespace api_machinery::pkg::rid {

// The error of an identifier with too few parts: "RID invalid".
const platform::Status& ErrInvalid();

class RID {
 public:
  RID() = default;
  explicit RID(std::string text) : text_(std::move(text)) {}

  const std::string& str() const { return text_; }

  // The second part (the short name).
  platform::Result<std::string> ShortName() const;
  // The third part.
  platform::Result<std::string> OrgID() const;
  // Every part but the last, joined by ":".
  platform::Result<std::string> Prefix() const;

  friend bool operator==(const RID&, const RID&) = default;

 private:
  std::string text_;
};

}  // namespace api_machinery::pkg::rid

#endif  // API_MACHINERY_PKG_RID_RID_H_
