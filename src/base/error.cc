/*
 * Builds error chains from shared nodes: a text node ends a chain, a wrapping node holds the next
 * Error. Is follows the causes and compares node addresses, so equal texts never make a match.
 */
#include "base/error.h"

#include <vector>

#include "base/mutex.h"

namespace qm {
namespace {

class TextNode : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode : public ErrorNode {
 public:
  WrapNode(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  const Error* Cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<TextNode>(std::move(text))); }

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<WrapNode>(std::move(text), std::move(cause)));
}

Error Error::Context(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  // The text must be read before cause is moved into Wrap below.
  text += cause.Text();
  return Wrap(std::move(text), std::move(cause));
}

Error Sentinel(std::string text) {
  static Mutex mu;
  static auto* kept PT_GUARDED_BY(mu) = new std::vector<Error>();  // never destroyed
  Error e = Error::New(std::move(text));
  // Taken after the node is built, so the lock covers just the shared list.
  MutexLock lock(&mu);
  kept->push_back(e);
  return e;
}

bool Error::Is(const Error& target) const {
  // The loop never matches an empty target, so success against success is settled here.
  if (!target) return !node_;
  for (const Error* e = this; e && e->node_;) {
    if (e->node_ == target.node_) return true;
    e = e->node_->Cause();
  }
  return false;
}

}  // namespace qm
