// Errors as values.
//
// An Error is a cheap, immutable handle to an error node; an empty Error means
// success. Nodes may wrap a cause, forming a chain. Sentinel errors are
// compared by identity through the chain (Is), structured errors are found by
// type through the chain (Find). Nothing here throws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

class Error;

// One node of an error chain. Structured errors derive from it.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Text() const = 0;
  // The wrapped cause, or an empty Error.
  virtual const Error* Cause() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with the given text and no identity worth comparing.
  static Error New(std::string text);
  // A new error whose text is `text` and whose cause is `cause`; the "%w"
  // of a formatted message: the caller writes the cause's text into `text`.
  static Error Wrap(std::string text, Error cause);
  // Shorthand for Wrap(context + ": " + cause.Text(), cause).
  static Error Context(std::string_view context, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }

  // True when this error, or one that it wraps, is `target` itself.
  bool Is(const Error& target) const;

  // The first node of type T in the chain, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e && e->node_;) {
      if (auto* hit = dynamic_cast<const T*>(e->node_.get())) return hit;
      e = e->node_->Cause();
    }
    return nullptr;
  }

  // Identity comparison of the heads, for sentinels held in variables.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A sentinel: one process-wide value with a fixed text, compared by identity.
// Its node lives until the process ends, so threads still running while
// static objects are destroyed at exit can go on using it.
Error Sentinel(std::string text);

// A value or an error. Small and self-made so that every compiler the
// project meets (including fuzzing builds) can build it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace qm
