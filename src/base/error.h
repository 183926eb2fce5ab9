// Error values shared by every package.
//
// An Error is an immutable, cheaply copied handle. Its identity is the node it
// was created as, so a package can declare sentinel errors once and callers
// test for them anywhere along a wrap chain with Is(). Typed errors carry a
// record that callers recover with As<T>().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deck {

class Error;

namespace detail {
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};
template <class T>
struct TypedPayload final : ErrorPayload {
  explicit TypedPayload(T v) : value(std::move(v)) {}
  T value;
};
struct ErrorNode {
  std::string message;
  std::vector<std::shared_ptr<const ErrorNode>> causes;
  std::shared_ptr<const ErrorPayload> payload;
};
}  // namespace detail

class Error {
 public:
  // A plain error with its own identity (Go's errors.New).
  explicit Error(std::string message);
  // An error whose text is `message` and which wraps `cause` (what %w does).
  Error(std::string message, Error cause);
  Error(std::string message, std::vector<Error> causes);

  // A typed error: T must have `std::string Error() const`. The record is
  // reachable from any error that wraps this one through As<T>().
  template <class T>
  static Error Typed(T value) {
    std::string msg = value.Error();
    auto node = std::make_shared<detail::ErrorNode>();
    node->message = std::move(msg);
    node->payload = std::make_shared<detail::TypedPayload<T>>(std::move(value));
    return Error(std::move(node));
  }
  template <class T>
  static Error Typed(T value, Error cause) {
    std::string msg = value.Error();
    auto node = std::make_shared<detail::ErrorNode>();
    node->message = std::move(msg);
    node->causes.push_back(cause.node_);
    node->payload = std::make_shared<detail::TypedPayload<T>>(std::move(value));
    return Error(std::move(node));
  }

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The errors this one wraps directly (empty for a leaf).
  std::vector<Error> Unwrap() const;

  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const;

  // The first typed record of type T along the wrap chain (depth first, as
  // Go's errors.As), or nullptr.
  template <class T>
  const T* As() const {
    return FindTyped<T>(node_.get());
  }

  // Same identity (not same text).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> node) : node_(std::move(node)) {}

  template <class T>
  static const T* FindTyped(const detail::ErrorNode* n) {
    if (auto* p = dynamic_cast<const detail::TypedPayload<T>*>(n->payload.get())) return &p->value;
    for (const auto& c : n->causes) {
      if (const T* found = FindTyped<T>(c.get())) return found;
    }
    return nullptr;
  }

  std::shared_ptr<const detail::ErrorNode> node_;
};

// Free-function spelling of the chain tests, reading like Go's errors.Is/As.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <class T>
const T* As(const Error& err) {
  return err.template As<T>();
}

// A new error that wraps `cause` with "prefix: cause".
Error Wrap(const Error& cause, std::string_view prefix);

template <class T>
using Result = std::expected<T, Error>;

// `return Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace deck
