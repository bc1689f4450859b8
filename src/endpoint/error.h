// The one structured refusal of the endpoint file reader: what happened in
// one word, the path concerned, the rule that failed and the underlying cause.
#pragma once

#include <string>

#include "base/error.h"

namespace qm::endpoint {

// The four reasons.
inline constexpr const char kUnreachable[] = "unreachable";
inline constexpr const char kMissing[] = "missing";
inline constexpr const char kInvalid[] = "invalid";
inline constexpr const char kDenied[] = "denied";

// Never changed once it is inside an error value; found in error chains
// with qm::Error::Find<Error>().
class Error : public ErrorNode {
 public:
  Error(std::string reason, std::string path, std::string rule, qm::Error err)
      : Reason(std::move(reason)), Path(std::move(path)), Rule(std::move(rule)), Err(std::move(err)) {}

  // reason[: rule][: path][ (err)]
  std::string Text() const override;
  // Err, so that callers can test the underlying cause.
  const qm::Error* Cause() const override { return Err ? &Err : nullptr; }

  std::string Reason;
  std::string Path;
  std::string Rule;
  qm::Error Err;
};

// Makes a refusal as an error value.
qm::Error Refuse(std::string reason, std::string path, std::string rule, qm::Error err = qm::Error());

// The refusal in `err`'s chain; when there is none, an "unreachable" record
// with no path or rule whose cause is `err` itself.
Error Extract(const qm::Error& err);

}  // namespace qm::endpoint
