// The validity test of JSON text for a text that arrives in pieces: each
// byte is read once, as it arrives, so at the last piece only its own bytes
// remain to be checked.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace qm::json {

// A top-level member of an object, as offsets into its text: the raw name
// token is [nameAt, nameEnd), the raw value [valueAt, valueEnd); `compact`
// when the value has no white space between its tokens.
struct MemberAt {
  size_t nameAt, nameEnd, valueAt, valueEnd;
  bool compact;
};

// Called with the offsets of a string token that holds an escape: when
// `closed`, [at, end) is the whole token, quotes included; otherwise the
// string is still open and [at, end) is what has arrived of it, cut before
// an escape the piece ended inside (a UTF-8 sequence may still be cut).
using EscapedString = std::function<void(size_t at, size_t end, bool closed)>;

// Valid, run over a text as it grows. Each call is given the whole text so
// far: the bytes of earlier calls unchanged, though they may have moved in
// memory (offsets are kept, never pointers).
class StreamCheck {
 public:
  // Reads what was added to `text` since the last call. `escaped`, when
  // set, hears of every string holding an escape that closed in these bytes
  // and of the one still open at their end, if it holds one so far.
  void Add(std::string_view text, const EscapedString* escaped = nullptr);
  // After the last piece: whether the whole text is exactly one valid JSON
  // value in valid UTF-8, as Valid says.
  bool Finish(std::string_view text, const EscapedString* escaped = nullptr);

  // Whether the text already cannot be valid, whatever follows.
  bool failed() const { return at_ == At::kFailed; }
  // Whether the value is an object; its members in document order,
  // duplicates included (complete once Finish returned true).
  bool object() const { return object_; }
  const std::vector<MemberAt>& members() const { return members_; }

 private:
  enum class At { kValue, kOpened, kKey, kColon, kString, kNumber, kLiteral, kAfter, kFailed };

  void Run(std::string_view s, bool final, const EscapedString* escaped);
  // A value ended at i_: a top-level member is complete when it was one.
  void ValueDone();
  void Fail() { at_ = At::kFailed; }

  At at_ = At::kValue;
  size_t i_ = 0;       // the next byte to read
  std::string stack_;  // '{' or '[' per open container
  utf8::Validator utf8_;
  size_t utf8Fed_ = 0;
  bool object_ = false;

  // The token being read.
  size_t tokenAt_ = 0;
  bool stringIsName_ = false;
  bool stringEscaped_ = false;
  int number_ = 0;             // state of the number's automaton
  std::string_view literal_;   // "true", "false" or "null"
  size_t literalRead_ = 0;

  // Top-level members.
  bool valueIsMember_ = false;  // the next value is a top-level member's
  bool inMember_ = false;       // a top-level member's value is being read
  size_t nameAt_ = 0, nameEnd_ = 0, valueAt_ = 0;
  std::vector<MemberAt> members_;
  // White space bytes between tokens so far, and when the member's value began.
  size_t spaces_ = 0, spacesAtValue_ = 0;
};

}  // namespace qm::json
