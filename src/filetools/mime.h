// MIME header values with parameters, as the download tool reads them from
// "Content-Type" (RFC 2045) and "Content-Disposition" (RFC 2183) headers,
// including the encoded and continued parameters of RFC 2231.
//
// The reading is strict: the type is token "/" token (or one token for a
// disposition); each parameter is `; name=value` with a token or quoted
// string as value; white space is allowed around the type, ";" and "=";
// one trailing ";" is tolerated. Anything else fails the whole value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::filetools {

// What the type of a header value looks like.
enum class TypeForm {
  kMediaType,    // type "/" subtype, as in Content-Type
  kDisposition,  // one token, as in Content-Disposition
};

struct MediaValue {
  // Lower case; "type/subtype" for a media type.
  std::string type;
  // Parameters by lower-cased name. RFC 2231 forms (name*, name*0, name*0*,
  // ...) are decoded and stored under their plain name, where they replace a
  // plain parameter of that name. UTF-8, US-ASCII and ISO-8859-1 are
  // decoded, the last into UTF-8. Such a form that cannot be decoded (another
  // charset, a bad escape, a gap in the sections, text that is not UTF-8)
  // is dropped and the plain parameter, if any, stays. Plain values are kept
  // as written, quoting undone.
  std::map<std::string, std::string> params;
};

// Parses a header value. Fails on a missing or malformed type, a malformed
// parameter and a parameter name given twice (in any letter case).
Result<MediaValue> parseMediaValue(std::string_view value, TypeForm form);

// The media type of a Content-Type header value: "type/subtype" in lower
// case, or "application/octet-stream" when the header is missing or the
// value cannot be parsed.
std::string mediaType(std::optional<std::string_view> contentType);

// The filename parameter of a Content-Disposition value, trimmed of Unicode
// white space; empty when the value is empty or cannot be parsed, and when
// the parameter is absent. A plain value keeps bytes that are not UTF-8 as
// they came (the files folder's safe names turn each invalid run into "_").
std::string dispositionName(std::string_view value);

// A character of an RFC 2045 token: printable ASCII other than the
// specials ()<>@,;:\"/[]?= .
bool tokenChar(char c);

}  // namespace qm::filetools
