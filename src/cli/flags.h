// Command-line flags: one or two leading dashes, the value after "=" or as
// the next argument, parsing stops at the first argument that is not a flag.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/stream.h"

namespace qm::cli {

class FlagSet {
 public:
  void text(const std::string& name, std::string* value) { text_[name] = value; }
  void boolean(const std::string& name, bool* value) { bool_[name] = value; }

  // Parses `args`. On a problem writes the complaint line (none for a help
  // request) and the usage text to `err` and returns false; otherwise the
  // arguments left after the flags are in rest().
  bool parse(const std::vector<std::string>& args, ByteWriter& err);

  bool seen(const std::string& name) const { return seen_.count(name) > 0; }
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  std::map<std::string, std::string*> text_;
  std::map<std::string, bool*> bool_;
  std::set<std::string> seen_;
  std::vector<std::string> rest_;
};

// The general usage text, four lines.
extern const char kUsage[];
void writeText(ByteWriter& w, const std::string& text);

}  // namespace qm::cli
