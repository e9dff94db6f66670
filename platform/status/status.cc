#include "platform/status/status.h"

namespace platform {

Status Status::Error(std::string message) {
  return Status(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr}));
}

Status Status::Error(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Status(std::make_shared<const Node>(Node{std::move(message), std::move(detail), nullptr}));
}

Status Status::Wrap(std::string_view prefix, const Status& cause) {
  if (cause.ok()) return cause;
  std::string text;
  text.reserve(prefix.size() + cause.message().size());
  text.append(prefix).append(cause.message());
  return Status(std::make_shared<const Node>(Node{std::move(text), nullptr, cause.node_}));
}

Status Status::WithCause(std::string message, const Status& cause) {
  return Status(std::make_shared<const Node>(Node{std::move(message), nullptr, cause.node_}));
}

Status Status::WithCause(std::string message, const Status& cause,
                         std::shared_ptr<const ErrorDetail> detail) {
  return Status(
      std::make_shared<const Node>(Node{std::move(message), std::move(detail), cause.node_}));
}

const std::string& Status::message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Status Status::cause() const { return node_ ? Status(node_->cause) : Status(); }

bool Status::Is(const Status& target) const {
  if (target.ok()) return ok();
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace platform
