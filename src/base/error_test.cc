/*
 * Checks that chains are searched by node identity and by type, and that a Result holds one side
 * or the other.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

const Error errSample = Sentinel("sample");

// A structured error with a cause of its own, so a search can stop at it by type or pass through
// it.
class Located : public ErrorNode {
 public:
  Located(std::string where, Error cause) : where_(std::move(where)), cause_(std::move(cause)) {}
  std::string Text() const override { return where_ + " (" + cause_.Text() + ")"; }
  const Error* Cause() const override { return cause_ ? &cause_ : nullptr; }
  const std::string& where() const { return where_; }

 private:
  std::string where_;
  Error cause_;
};

TEST(Error, SentinelsAreFoundByIdentityThroughWrapping) {
  Error wrapped = Error::Context("reading", Error::Context("opening", errSample));
  EXPECT_EQ(wrapped.Text(), "reading: opening: sample");
  EXPECT_TRUE(wrapped.Is(errSample));
  // Same text, other identity.
  EXPECT_FALSE(wrapped.Is(Sentinel("sample")));
  EXPECT_FALSE(Error::New("sample").Is(errSample));
  EXPECT_TRUE(Error().Is(Error()));
  EXPECT_FALSE(Error().Is(errSample));
}

TEST(Error, StructuredErrorsAreFoundByTypeInAChain) {
  // The chain is outer, Located, errSample: Find must follow one link and Is two.
  Error e = Error::Context("outer", Error(std::make_shared<Located>("here", errSample)));
  const Located* hit = e.Find<Located>();
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->where(), "here");
  EXPECT_TRUE(e.Is(errSample));
  EXPECT_EQ(Error::New("plain").Find<Located>(), nullptr);
  EXPECT_EQ(Error().Find<Located>(), nullptr);
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> ok = 7;
  // Copying the sentinel shares its node, so its identity survives inside the Result.
  Result<int> bad = errSample;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(errSample));
}

}  // namespace
}  // namespace qm
