// The wanted name of a downloaded file, before the files folder makes it
// safe and unique.
#pragma once

#include <string>
#include <string_view>

namespace qm::filetools {

// One to sixteen ASCII letters or digits: an extension the app's object
// lookup may contribute.
bool fileExtAllowed(std::string_view ext);

// The extension, with its dot, that fits a lower-case media type ("image/png"
// gives ".png"), or empty when the type has none.
std::string_view mediaExtension(std::string_view mediaType);

// The wanted name: the disposition's name when there is one; else the
// object's name (or the file id when it has none) followed by the object's
// extension (`objectExt` has its dot) or, without one, by the media type's
// extension. The extension is left off when the name already ends with it
// in any letter case or in its other common spelling (".jpeg" for ".jpg",
// ".htm" for ".html", ...).
std::string fileName(std::string_view disposition, std::string_view objectName, std::string_view objectExt,
                     std::string_view mediaType, std::string_view fileID);

}  // namespace qm::filetools
