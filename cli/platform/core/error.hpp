// Errors as values.
//
// An Error is an immutable, cheaply copied chain: a text, an optional typed
// detail and an optional wrapped cause. The text is always the complete message
// ("failed to read config: permission denied"), so printing never walks the chain;
// the chain exists so callers can ask whether an error "is, or wraps" a given kind
// (find<T>), the way the rest of the system reasons about codes and statuses.
//
// Result<T> is std::expected<T, Error>; Status is Result<void>. No exception
// crosses a module boundary: code that calls a throwing library catches at its
// edge and returns an Error.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

class Error {
 public:
  // A plain error whose text is the message.
  explicit Error(std::string text);

  // An error that wraps a cause; `text` is the complete message.
  Error(std::string text, Error cause);

  // An error carrying a typed detail (for example output::Error) that find<T> can
  // recover, with an optional wrapped cause.
  template <class T>
  static Error with(T detail, std::string text, std::optional<Error> cause = std::nullopt) {
    auto node = std::make_shared<Typed<T>>(std::move(detail));
    node->text = std::move(text);
    if (cause) node->cause = cause->node_;
    return Error(std::move(node));
  }

  // "prefix: <cause text>", keeping the cause in the chain (the %w of the message formats).
  static Error wrap(std::string_view prefix, const Error& cause);

  const std::string& text() const noexcept { return node_->text; }

  // The directly wrapped error, if any.
  std::optional<Error> cause() const;

  // The first detail of type T held by this error or any error it wraps.
  template <class T>
  const T* find() const noexcept {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* typed = dynamic_cast<const Typed<T>*>(n)) return &typed->detail;
    }
    return nullptr;
  }

  template <class T>
  bool is() const noexcept {
    return find<T>() != nullptr;
  }

 private:
  struct Node {
    virtual ~Node() = default;
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  template <class T>
  struct Typed final : Node {
    explicit Typed(T d) : detail(std::move(d)) {}
    T detail;
  };

  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Shorthands for returning failures from functions that return Result<T>.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail_wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(prefix, cause));
}

// The success value of a Status.
inline Status ok() { return {}; }

}  // namespace vorn
