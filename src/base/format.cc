/*
 * Replaces placeholders from left to right with argument texts already made; the verb is not
 * checked against the argument, and surplus arguments are dropped.
 */
#include "base/format.h"

namespace qm {

std::string FormatArgs(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next < args.size()) {
      out += args[next++];
    } else {
      // With no argument left, "%d" becomes "%!d(MISSING)".
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
    }
  }
  return out;
}

}  // namespace qm
