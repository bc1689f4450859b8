#include "app/carries_key.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text.h"

namespace qm::app {
namespace {

using Searcher = std::boyer_moore_horspool_searcher<std::string_view::const_iterator>;

// Decoded text is searched this many raw bytes at a time.
constexpr size_t kPiece = 64 * 1024;

bool contains(std::string_view text, const Searcher& search) {
  return std::search(text.begin(), text.end(), search) != text.end();
}

// The end of the piece of a string's raw `body` that starts at `from`:
// about kPiece bytes on, moved forward past an escape it would cut and past
// the continuation bytes of a UTF-8 sequence, so that the piece is itself a
// well-formed string body.
size_t pieceEnd(std::string_view body, size_t from) {
  size_t cut = std::min(body.size(), from + kPiece);
  for (size_t at = from;;) {
    size_t slash = body.find('\\', at);
    if (slash == std::string_view::npos || slash >= cut) break;
    at = slash + (slash + 1 < body.size() && body[slash + 1] == 'u' ? 6 : 2);
    if (at >= cut) {
      cut = std::min(at, body.size());
      break;
    }
  }
  while (cut < body.size() && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) ++cut;
  return cut;
}

// Whether the string `token` (quotes included, well-formed) decodes to text
// holding the key. The string is decoded piece by piece, each piece's text
// searched behind the last len(key) - 1 bytes of the text before it, so a
// long string costs no copy of its own size. A cut between the two halves
// of a surrogate pair turns each half into U+FFFD, which no key (printable
// ASCII) holds.
bool decodedHolds(std::string_view token, size_t keySize, const Searcher& search) {
  std::string_view body = token.substr(1, token.size() - 2);
  std::string piece, window;
  for (size_t from = 0; from < body.size();) {
    size_t end = pieceEnd(body, from);
    piece.assign(1, '"');
    piece.append(body.substr(from, end - from));
    piece += '"';
    std::optional<std::string> text = json::DecodeString(piece);
    if (!text) return false;
    size_t keep = std::min(window.size(), keySize - 1);
    window.erase(0, window.size() - keep);
    window += *text;
    if (contains(window, search)) return true;
    from = end;
  }
  return false;
}

using StringWalk = bool (*)(std::string_view, const std::function<void(std::string_view token)>&);

// Every string token of a body known to be valid JSON: outside strings
// there is no quote, so each quote found from there opens one.
bool walkValidStrings(std::string_view body, const std::function<void(std::string_view token)>& on_string) {
  for (size_t at = body.find('"'); at != std::string_view::npos;) {
    size_t end = json::StringTokenEnd(body, at);
    if (end == std::string_view::npos) return false;
    on_string(body.substr(at, end - at));
    at = body.find('"', end);
  }
  return true;
}

// The raw bytes, then the string tokens `walk` finds; false from `walk`
// makes the body unreadable.
KeyScan screen(std::string_view body, std::string_view key, StringWalk walk) {
  if (key.empty()) return {};
  Searcher search(key.begin(), key.end());
  if (contains(body, search)) return {true, true};
  // The raw bytes hold no copy, and a key is printable ASCII, so only a
  // string written with escapes can hide one.
  bool found = false;
  bool readable = walk(body, [&](std::string_view token) {
    if (found || token.find('\\') == std::string_view::npos) return;
    found = decodedHolds(token, key.size(), search);
  });
  if (!readable) return {false, false};
  return {found, true};
}

}  // namespace

KeyScan carriesKey(std::string_view body, std::string_view key) { return screen(body, key, json::ScanValues); }

KeyScan carriesKeyInValidJSON(std::string_view body, std::string_view key) {
  return screen(body, key, walkValidStrings);
}

}  // namespace qm::app
