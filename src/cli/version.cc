/*
 * Answers the version command: currentVersion gathers the build markers, and versionCmd writes
 * them as one line, either plain text or JSON. versionCmd returns 2 for arguments it does not
 * accept, 1 for a failed write and 0 otherwise.
 */
#include "cli/version.h"

#include <charconv>

#include "base/format.h"
#include "base/json_text.h"
#include "cli/build_namespace.h"
#include "cli/commands.h"
#include "cli/flags.h"

// Set by the build: the version text and, in a build from a git checkout,
// the revision it was built from.
#ifndef QM_VERSION
#define QM_VERSION "v0.1.0"
#endif
#ifndef QM_VCS_REVISION
#define QM_VCS_REVISION ""
#endif

namespace qm::cli {
namespace {

constexpr std::string_view kRevisionMarker = "quorbit-mcp-rev:6";
constexpr char kImpl[] = "cc";

}  // namespace

// The digits must fill all the text after the first colon: "rev:6" gives 6, while "rev:6a" stops
// from_chars before the end and gives 0. A number too large for an int sets ec and gives 0 too.
int revisionOf(std::string_view marker) {
  size_t colon = marker.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view rest = marker.substr(colon + 1);
  // from_chars does not accept a leading plus sign, so one is taken off here.
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  int rev = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), rev);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return 0;
  return rev;
}

VersionInfo currentVersion() {
  VersionInfo v;
  v.Version = QM_VERSION;
  v.Commit = QM_VCS_REVISION;
  v.Rev = revisionOf(kRevisionMarker);
  v.Namespace = Namespace();
  v.Impl = kImpl;
  return v;
}

int versionCmd(const std::vector<std::string>& args, ByteWriter& out, ByteWriter& err) {
  FlagSet flags;
  bool as_json = false;
  flags.boolean("json", &as_json);
  if (!flags.parse(args, err)) return 2;
  // The command takes no positional arguments; a leftover one ends it before anything is written
  // to out.
  if (!flags.rest().empty()) return 2;
  VersionInfo v = currentVersion();
  std::string line;
  if (!as_json) {
    line = Format("quorbit-mcp %s (rev %d, %s namespace)\n", v.Version, v.Rev, v.Namespace);
  } else {
    line = "{\"version\":";
    json::AppendString(line, v.Version, true);
    line += ",\"commit\":";
    json::AppendString(line, v.Commit, true);
    line += ",\"rev\":" + std::to_string(v.Rev) + ",\"namespace\":";
    json::AppendString(line, v.Namespace, true);
    line += ",\"impl\":";
    json::AppendString(line, v.Impl, true);
    line += "}\n";
  }
  // A version line nobody received is no success.
  if (out.Write(line.data(), line.size())) return 1;
  return 0;
}

}  // namespace qm::cli
