/*
 * Makes endpoint refusals, turns them into text and finds them again in an error chain.
 */
#include "endpoint/error.h"

#include <memory>

#include "base/format.h"

namespace qm::endpoint {

std::string Error::Text() const {
  std::string text = Reason;
  if (!Rule.empty()) text += ": " + Rule;
  if (!Path.empty()) text += ": " + Path;
  if (Err) return Format("%s (%v)", text, Err);
  return text;
}

qm::Error Refuse(std::string reason, std::string path, std::string rule, qm::Error err) {
  return qm::Error(std::make_shared<Error>(std::move(reason), std::move(path), std::move(rule), std::move(err)));
}

Error Extract(const qm::Error& err) {
  // Copies the record out, so the result does not depend on how long err lives.
  if (const Error* found = err.Find<Error>()) return *found;
  return Error(kUnreachable, "", "", err);
}

}  // namespace qm::endpoint
