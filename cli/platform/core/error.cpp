/*
 * Builds the shared nodes of an Error chain, whether plain, wrapping a cause, or prefixed by wrap.
 * cause() hands the next node back as an Error of its own.
 */
#include "platform/core/error.hpp"

namespace vorn {

Error::Error(std::string text) : node_(std::make_shared<Node>()) {
  // node_ points to a const Node, so the cast is needed to fill the text of the node just made.
  std::const_pointer_cast<Node>(node_)->text = std::move(text);
}

Error::Error(std::string text, Error cause) : node_(nullptr) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = std::move(cause.node_);
  node_ = std::move(node);
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  // For example, "login" wrapping "x" reserves 5 + 2 + 1 = 8 characters.
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  return Error(std::move(text), cause);
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

}  // namespace vorn
