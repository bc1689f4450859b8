/*
 * Reads flags in one pass from left to right and stores each value straight through the pointer
 * registered for its name. The pass ends at the first plain argument or just after "--", and the
 * arguments from there on are kept as the rest. A failure writes its complaint and the usage text,
 * but targets set by earlier flags keep their new values and the rest is not updated.
 */
#include "cli/flags.h"

namespace qm::cli {

const char kUsage[] =
    "usage:\n"
    "  quorbit-mcp serve [--tier small|large|full] [--files-dir DIR]   (key in QUORBIT_API_KEY)\n"
    "  quorbit-mcp endpoint\n"
    "  quorbit-mcp version [--json]\n";

// The result is dropped on purpose: a message that can't be written has nowhere else to go.
void writeText(ByteWriter& w, const std::string& text) { (void)w.Write(text.data(), text.size()); }

namespace {

// Only these spellings count; "yes" or "tRUE" gives nothing, which the caller reports as a parse
// error.
std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

bool FlagSet::parse(const std::vector<std::string>& args, ByteWriter& err) {
  auto fail = [&](const std::string& complaint) {
    if (!complaint.empty()) writeText(err, complaint + "\n");
    writeText(err, kUsage);
    return false;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" is no flag and ends the pass.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    // Catches what is left of "---x" and "-=x", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    std::optional<std::string> value;
    // Splits at the first "=", so "--files-dir=/a=b" gives "/a=b", and "--files-dir=" gives a
    // value that is present but empty.
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (auto b = bool_.find(name); b != bool_.end()) {
      // A boolean flag does not take the next argument: "--json false" sets it to true and leaves
      // "false" in the rest.
      std::optional<bool> v = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!v) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      *b->second = *v;
    } else if (auto t = text_.find(name); t != text_.end()) {
      if (!value) {
        if (i >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, so "--tier --json" sets tier to
        // "--json".
        value = args[i++];
      }
      *t->second = *value;
    } else if (name == "h" || name == "help") {
      return fail("");
    } else {
      return fail("flag provided but not defined: -" + name);
    }
    seen_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return true;
}

}  // namespace qm::cli
