// The build's namespace: "release" for a release build, "dev" for any
// other. It picks the endpoint file a build reads, so that a development
// build never talks to the app a release build was set up for.
#pragma once

#include <string>
#include <string_view>

namespace qm::cli {

// "release" or "dev", from a namespace marker.
std::string namespaceOf(std::string_view marker);
// This build's namespace, fixed at program start.
const std::string& Namespace();

}  // namespace qm::cli
