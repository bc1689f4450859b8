/*
 * Turns the marker compiled into the program into one of two namespace names.
 */
#include "cli/build_namespace.h"

#ifndef QM_NAMESPACE_MARKER
#define QM_NAMESPACE_MARKER "quorbit-mcp-namespace:release"
#endif

namespace qm::cli {

std::string namespaceOf(std::string_view marker) {
  constexpr std::string_view prefix = "quorbit-mcp-namespace:";
  // A marker without the prefix is compared as it stands, so a bare "release" also counts.
  if (marker.substr(0, prefix.size()) == prefix) marker.remove_prefix(prefix.size());
  return marker == "release" ? "release" : "dev";
}

const std::string& Namespace() {
  static const std::string ns = namespaceOf(QM_NAMESPACE_MARKER);
  return ns;
}

}  // namespace qm::cli
