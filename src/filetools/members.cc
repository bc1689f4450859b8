/*
 * Turns a parsed JSON object into a map that owns its strings, so it may outlive `raw`.
 */
#include "filetools/members.h"

#include "base/json_text.h"

namespace qm::filetools {

std::optional<MemberMap> members(std::string_view raw) {
  auto list = json::Members(raw);
  if (!list) return std::nullopt;
  MemberMap out;
  for (auto& [name, value] : *list) {
    if (!out.emplace(name, std::string(value)).second) return std::nullopt;
  }
  return out;
}

}  // namespace qm::filetools
