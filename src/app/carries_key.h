// Whether a body carries the connection's key, raw or written with JSON
// escapes inside any string.
#pragma once

#include <string_view>

namespace qm::app {

struct KeyScan {
  bool found = false;
  bool readable = true;  // false when the body is not a sequence of JSON values
};

// An empty key is never found. A key split across two strings is not found.
KeyScan carriesKey(std::string_view body, std::string_view key);

// carriesKey for a body already checked to be one valid JSON value: the
// same verdict, without reading the JSON grammar again (strings are found
// by their quotes alone).
KeyScan carriesKeyInValidJSON(std::string_view body, std::string_view key);

}  // namespace qm::app
