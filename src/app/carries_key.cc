#include "app/carries_key.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "base/utf8.h"

namespace qm::app {
namespace {

// Decoded text is searched this many raw bytes at a time.
constexpr size_t kPiece = 64 * 1024;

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

// Searches the decoded text of one string, given in order as raw pieces of
// its body, each a well-formed string body on its own (cut by pieceEnd, or
// before an escape and at a UTF-8 boundary): each piece's text is searched
// behind the last len(key) - 1 bytes of the text before it (kept in
// `window`), so a long string costs no copy of its own size. A cut between
// the two halves of a surrogate pair turns each half into U+FFFD, which no
// key (printable ASCII) holds. False as well when a piece does not decode.
bool decodedHolds(std::string_view body, size_t keySize, const ByteSearch& search, std::string& piece,
                  std::string& window) {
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
    if (search.In(window)) return true;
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
  ByteSearch search(key);
  if (search.In(body)) return {true, true};
  // The raw bytes hold no copy, and a key is printable ASCII, so only a
  // string written with escapes can hide one.
  bool found = false;
  bool readable = walk(body, [&](std::string_view token) {
    if (found || token.find('\\') == std::string_view::npos) return;
    std::string piece, window;
    found = decodedHolds(token.substr(1, token.size() - 2), key.size(), search, piece, window);
  });
  // The first hit counts: a key in a string read before the body stopped
  // being JSON withholds it like any other.
  if (found) return {true, true};
  if (!readable) return {false, false};
  return {false, true};
}

}  // namespace

KeyScan carriesKey(std::string_view body, std::string_view key) { return screen(body, key, json::ScanValues); }

KeyScan carriesKeyInValidJSON(std::string_view body, std::string_view key) {
  return screen(body, key, walkValidStrings);
}

ReplyCheck::ReplyCheck(std::string_view key)
    : key_(key),
      search_(key_),
      onEscaped_([this](size_t at, size_t end, bool closed) { Escaped(at, end, closed); }) {}

void ReplyCheck::Screen(std::string_view body) {
  if (rawFound_ || key_.empty()) return;
  // Behind the new bytes, the last len(key) - 1 of the searched ones: a
  // copy cut by a piece's end is found once its last byte is in.
  size_t from = searched_ >= key_.size() - 1 ? searched_ - (key_.size() - 1) : 0;
  rawFound_ = search_.In(body.substr(from));
  searched_ = body.size();
}

void ReplyCheck::Escaped(size_t at, size_t end, bool closed) {
  if (decodedFound_ || key_.empty()) return;
  if (at != stringAt_) {
    stringAt_ = at;
    decodedTo_ = at + 1;  // past the opening quote
    window_.clear();
  }
  // A closed string ends before its quote; an open one before a UTF-8
  // sequence its last piece may have cut.
  size_t stop = closed ? end - 1 : decodedTo_ + utf8::CutToBoundary(body_.substr(decodedTo_, end - decodedTo_)).size();
  decodedFound_ = decodedHolds(body_.substr(decodedTo_, stop - decodedTo_), key_.size(), search_, piece_, window_);
  decodedTo_ = stop;
}

void ReplyCheck::Add(std::string_view body) {
  Screen(body);
  if (rawFound_) return;
  body_ = body;
  json_.Add(body, &onEscaped_);
}

ReplyCheck::Verdict ReplyCheck::Finish(std::string_view body) {
  Screen(body);
  Verdict v;
  if (rawFound_) {
    v.scan = {true, true};
    return v;
  }
  body_ = body;
  if (!json_.Finish(body, &onEscaped_)) {
    // Not one valid JSON value: the whole-body screen decides, a key in a
    // string before the first error counting as found.
    v.scan = carriesKey(body, key_);
    return v;
  }
  // A copy written with escapes counts only in a body that reads.
  v.scan = {decodedFound_, true};
  v.object = json_.object();
  if (v.object) v.members = json_.members();
  return v;
}

}  // namespace qm::app
