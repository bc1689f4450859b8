// The members of a JSON object by name, as the file tools read a call's
// params and arguments.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::filetools {

// Member name to raw JSON value.
using MemberMap = std::map<std::string, std::string>;

// The strict reader of one JSON object: a member name given twice (after
// unescaping) or anything but an object fails.
std::optional<MemberMap> members(std::string_view raw);

}  // namespace qm::filetools
