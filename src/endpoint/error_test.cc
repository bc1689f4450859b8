/*
 * Checks how a refusal is put into words and how its record is found again inside wrapped errors.
 */
#include "endpoint/error.h"

#include <gtest/gtest.h>

namespace qm::endpoint {
namespace {

TEST(EndpointError, TextJoinsReasonRulePathAndCause) {
  // The columns follow Refuse, path before rule, while the text puts the rule first. The rows
  // leave out different parts, so a separator printed for an empty part would show.
  struct Case {
    const char* reason;
    const char* path;
    const char* rule;
    const char* cause;  // nullptr: none
    const char* want;
  } cases[] = {
      {kDenied, "/h/.quorbit", "a folder on the endpoint path has an ACL", nullptr,
       "denied: a folder on the endpoint path has an ACL: /h/.quorbit"},
      {kUnreachable, "", "", "the home directory is unknown", "unreachable (the home directory is unknown)"},
      {kMissing, "/h/.quorbit/ai-connect", "", nullptr, "missing: /h/.quorbit/ai-connect"},
      {kUnreachable, "/h/x", "", "read: Input/output error", "unreachable: /h/x (read: Input/output error)"},
      {kInvalid, "/h/e.json", "the endpoint file's version is not 1", nullptr,
       "invalid: the endpoint file's version is not 1: /h/e.json"},
  };
  for (const Case& c : cases) {
    qm::Error cause = c.cause ? qm::Error::New(c.cause) : qm::Error();
    EXPECT_EQ(Refuse(c.reason, c.path, c.rule, cause).Text(), c.want);
  }
}

TEST(EndpointError, ExtractFindsTheRecordThroughWrapsOrMakesOne) {
  const qm::Error cause = Sentinel("disk on fire");
  // Two layers of context lie around the record, so Extract must search the chain and not just
  // look at the outermost error.
  qm::Error wrapped = qm::Error::Context("reading port", qm::Error::Context("again", Refuse(kMissing, "/p", "", cause)));
  Error got = Extract(wrapped);
  EXPECT_EQ(got.Reason, kMissing);
  EXPECT_EQ(got.Path, "/p");
  EXPECT_TRUE(got.Err.Is(cause));
  // The record's cause stays reachable through the whole chain.
  EXPECT_TRUE(wrapped.Is(cause));

  qm::Error plain = qm::Error::New("connection reset");
  // No endpoint::Error is in this chain, so Extract has to make the record and keep the plain
  // error as its cause.
  Error made = Extract(plain);
  EXPECT_EQ(made.Reason, kUnreachable);
  EXPECT_EQ(made.Path, "");
  EXPECT_EQ(made.Rule, "");
  EXPECT_TRUE(made.Err.Is(plain));
  EXPECT_EQ(made.Text(), "unreachable (connection reset)");
}

}  // namespace
}  // namespace qm::endpoint
