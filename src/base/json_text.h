// JSON text: the validity test, a walk over an object's members that keeps
// their raw text, string decoding, compact re-emission and string writing.
//
// The grammar check, the walk and the writers are our own because the relay
// must accept every valid text (numbers of any size, lone surrogate escapes)
// and keep and re-emit the client's bytes exactly.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes16.h"

namespace qm::json {

// True when `text` is exactly one valid JSON value in valid UTF-8 (JSON
// white space allowed around it). Nesting depth is not limited.
bool Valid(std::string_view text);

// Valid for an object, calling `member` with each member's raw name token
// and raw value in document order, duplicates included, as it checks. False
// when `text` is not a valid object; `member` may have been called by then.
bool ValidObject(std::string_view text,
                 const std::function<void(std::string_view name, std::string_view value)>& member);

// Calls `member` with each member's raw name token (quotes included) and raw
// value text (no surrounding white space), in document order, duplicates
// included. `object` must be valid JSON; returns false when it is not an
// object or the walk cannot make sense of it.
bool WalkObject(std::string_view object,
                const std::function<void(std::string_view name, std::string_view value)>& member);

// The members of a JSON object as decoded names and raw values, in document
// order (duplicates kept); nothing when `text` is not a valid object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> Members(std::string_view text);

// The decoded text of the string member `name` of an object (the last one
// when repeated); nothing when `text` is no object or the member is no string.
std::optional<std::string> StringMember(std::string_view text, std::string_view name);

// Tokenises `text` as a sequence of zero or more JSON values (white space
// between them optional where the grammar allows), calling `on_string` with
// the raw token of every string, member names included. False on the first
// tokenising error (a byte that is not UTF-8 is one, where it stands); the
// strings that end before it have been passed to `on_string` by then.
bool ScanValues(std::string_view text, const std::function<void(std::string_view token)>& on_string);

// Index just past the string token that starts with the quote at text[i],
// in text known to be valid JSON (escaped quotes are skipped, nothing else
// is checked); npos when no closing quote follows.
size_t StringTokenEnd(std::string_view text, size_t i);

// Decodes a raw JSON string token (quotes included). Nothing when it is not
// a well-formed string. Lone surrogate escapes decode as U+FFFD.
std::optional<std::string> DecodeString(std::string_view token);

// Appends `raw` with the white space between tokens removed. Returns false
// (and leaves `out` as it was) when `raw` is not valid JSON. With
// `escape_html`, "<", ">" and "&" inside strings become \u003c, \u003e and
// \u0026, and U+2028 and U+2029 become \u2028 and \u2029.
bool AppendCompact(std::string& out, std::string_view raw, bool escape_html = false);

// Writes `valid`, which must be valid JSON, to `dest` with the white space
// between tokens removed, and returns the number of bytes written. `dest`
// may lie inside `valid` or overlap it as long as it does not start after
// it: the text only ever moves towards the front, so a value can be made
// compact where it stands.
size_t CompactTo(char* dest, std::string_view valid);

// The raw elements of a JSON array, without surrounding white space, in
// order; nothing when `text` is not a valid array.
std::optional<std::vector<std::string_view>> Elements(std::string_view text);

// Appends `text` as a JSON string. Invalid UTF-8 becomes U+FFFD; control
// characters are escaped; U+2028 and U+2029 are always escaped. With
// `escape_html`, "<", ">" and "&" become \u003c, \u003e and \u0026.
void AppendString(std::string& out, std::string_view text, bool escape_html);

// The index past the run of whole blocks from p[i] on (within the first n
// bytes) that hold no quote, backslash or control byte: bytes a string may
// hold as they stand. The byte there, if any, still needs a look.
inline size_t SkipPlainBlocks(const char* p, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // Nonzero when some byte of x is below b (b <= 128).
  auto less = [](uint64_t x, uint64_t b) { return (x - kOnes * b) & ~x & kHighs; };
  auto plain8 = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    return !(less(w, 0x20) | less(w ^ (kOnes * '"'), 1) | less(w ^ (kOnes * '\\'), 1));
  };
  // Text with escapes every few bytes ends at the first block; only a run
  // that passes it goes on 32 bytes at a time.
  if (i + 8 > n || !plain8(i)) return i;
  i += 8;
  const Bytes16 quote = Splat16('"'), backslash = Splat16('\\'), space = Splat16(0x20);
  while (i + 32 <= n) {
    Bytes16 a = Load16(p + i), b = Load16(p + i + 16);
    if (Any((a == quote) | (a == backslash) | (a < space) | (b == quote) | (b == backslash) | (b < space))) break;
    i += 32;
  }
  while (i + 8 <= n && plain8(i)) i += 8;
  return i;
}

// The JSON white space set.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
std::string_view TrimJSONSpace(std::string_view s);

}  // namespace qm::json
