/*
 * Checks JSON text piece by piece with a state machine that can stop at any byte and go on later.
 * Add and Finish both enter Run, which feeds the new bytes to the UTF-8 check and then loops on
 * at_, each state reading from i_ and choosing the next. Open brackets are kept on stack_ instead
 * of in recursion, and ValueDone records the members of the outermost object. A token cut by the
 * end of a piece keeps its progress in fields. Failure is final.
 */
#include "base/json_stream.h"

#include "base/json_text.h"

namespace qm::json {
namespace {

inline bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The number's automaton: an optional minus, 0 or digits without a leading
// zero, an optional fraction, an optional exponent.
enum Number {
  kNumStart,
  kNumMinus,
  kNumZero,      // accepting
  kNumInt,       // accepting
  kNumDot,
  kNumFraction,  // accepting
  kNumE,
  kNumESign,
  kNumExponent,  // accepting
  kNumEnd,       // the byte read is not part of the number
  kNumBad,
};

// Returns the state after c. A zero takes no further digit: in "01" the 1 gives kNumEnd, the
// number ends as 0, and the caller then fails on the 1 as a byte that cannot follow a value.
inline int NumberStep(int state, char c) {
  bool digit = c >= '0' && c <= '9';
  switch (state) {
    case kNumStart:
      if (c == '-') return kNumMinus;
      [[fallthrough]];
    case kNumMinus:
      if (c == '0') return kNumZero;
      return digit ? kNumInt : kNumBad;
    case kNumInt:
      if (digit) return kNumInt;
      [[fallthrough]];
    case kNumZero:
      if (c == '.') return kNumDot;
      if (c == 'e' || c == 'E') return kNumE;
      return kNumEnd;
    case kNumDot:
      return digit ? kNumFraction : kNumBad;
    case kNumFraction:
      if (digit) return kNumFraction;
      if (c == 'e' || c == 'E') return kNumE;
      return kNumEnd;
    case kNumE:
      if (c == '+' || c == '-') return kNumESign;
      [[fallthrough]];
    case kNumESign:
      return digit ? kNumExponent : kNumBad;
    case kNumExponent:
      return digit ? kNumExponent : kNumEnd;
    default:
      return kNumBad;
  }
}

inline bool NumberComplete(int state) {
  return state == kNumZero || state == kNumInt || state == kNumFraction || state == kNumExponent;
}

}  // namespace

void StreamCheck::Add(std::string_view text, const EscapedString* escaped) {
  if (failed()) return;
  Run(text, false, escaped);
}

bool StreamCheck::Finish(std::string_view text, const EscapedString* escaped) {
  // Needed even when no bytes were added: only the final pass can end a number at the end of the
  // text or reject an unclosed container.
  if (!failed()) Run(text, true, escaped);
  return !failed();
}

void StreamCheck::ValueDone() {
  // With one container open, the value that ended is the member's own. In {"a":[1]} the 1 ends at
  // depth two and is passed over; closing the array brings the depth back to one.
  if (inMember_ && stack_.size() == 1) {
    members_.push_back({nameAt_, nameEnd_, valueAt_, i_, spaces_ == spacesAtValue_});
    inMember_ = false;
  }
  at_ = At::kAfter;
}

void StreamCheck::Run(std::string_view s, bool final, const EscapedString* escaped) {
  if (s.size() > utf8Fed_) {
    utf8_.Add(s.substr(utf8Fed_));
    utf8Fed_ = s.size();
  }
  // A piece may cut a UTF-8 sequence, so the verdict waits for the last one.
  if (final && !utf8_.Valid()) return Fail();

  const char* p = s.data();
  const size_t n = s.size();
  // The end of the bytes: the text is complete, or the rest is to come.
  auto ran_out = [&] {
    // Otherwise at_ and i_ stay as they are, and the next call resumes in the same state.
    if (final) Fail();
  };
  auto skip_space = [&] {
    size_t from = i_;
    while (i_ < n && IsSpace(p[i_])) ++i_;
    spaces_ += i_ - from;
    return i_ < n;
  };
  for (;;) {
    switch (at_) {
      case At::kFailed:
        return;

      case At::kValue: {
        if (!skip_space()) return ran_out();
        // Done after skipping white space, so {"a": [1]} still counts as compact: only spaces past
        // valueAt_ change the count that ValueDone compares.
        if (valueIsMember_) {
          valueIsMember_ = false;
          inMember_ = true;
          valueAt_ = i_;
          spacesAtValue_ = spaces_;
        }
        char c = p[i_];
        if (c == '{' || c == '[') {
          if (stack_.empty() && c == '{') object_ = true;
          stack_.push_back(c);
          ++i_;
          at_ = At::kOpened;
        } else if (c == '"') {
          tokenAt_ = i_++;
          stringIsName_ = false;
          stringEscaped_ = false;
          at_ = At::kString;
        } else if (c == 't' || c == 'f' || c == 'n') {
          literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
          literalRead_ = 0;
          at_ = At::kLiteral;
        } else {
          // Bytes that can begin no value also land here and fail at the first step.
          number_ = kNumStart;
          at_ = At::kNumber;
        }
        break;
      }

      case At::kOpened: {
        if (!skip_space()) return ran_out();
        char open = stack_.back();
        // An immediate close is accepted only here. After a comma the state is kKey or kValue, so
        // "[1,]" fails.
        if (p[i_] == (open == '{' ? '}' : ']')) {
          stack_.pop_back();
          ++i_;
          ValueDone();
        } else {
          at_ = open == '{' ? At::kKey : At::kValue;
        }
        break;
      }

      case At::kKey: {
        if (!skip_space()) return ran_out();
        if (p[i_] != '"') return Fail();
        tokenAt_ = i_++;
        stringIsName_ = true;
        stringEscaped_ = false;
        at_ = At::kString;
        break;
      }

      case At::kString: {
        size_t i = i_;
        for (;;) {
          i = SkipPlainBlocks(p, i, n);
          if (i >= n) break;
          unsigned char c = static_cast<unsigned char>(p[i]);
          if (c == '"' || c < 0x20) break;
          if (c != '\\') {
            ++i;
            continue;
          }
          stringEscaped_ = true;
          if (i + 1 >= n) break;
          char e = p[i + 1];
          if (e == 'u') {
            if (i + 6 > n) break;
            if (!IsHex(p[i + 2]) || !IsHex(p[i + 3]) || !IsHex(p[i + 4]) || !IsHex(p[i + 5])) return Fail();
            i += 6;
          } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                     e == 't') {
            i += 2;
          } else {
            return Fail();
          }
        }
        // i is at the closing quote, a control byte, or the end of the
        // bytes (possibly inside an escape, which is read again later).
        i_ = i;
        if (i >= n || p[i] == '\\') {
          if (final) return Fail();
          if (escaped && stringEscaped_) (*escaped)(tokenAt_, i_, false);
          return;
        }
        if (p[i] != '"') return Fail();
        ++i_;
        if (escaped && stringEscaped_) (*escaped)(tokenAt_, i_, true);
        if (stringIsName_) {
          if (stack_.size() == 1) {
            nameAt_ = tokenAt_;
            nameEnd_ = i_;
          }
          at_ = At::kColon;
        } else {
          ValueDone();
        }
        break;
      }

      case At::kColon: {
        if (!skip_space()) return ran_out();
        if (p[i_] != ':') return Fail();
        ++i_;
        // Kept in a field because the value may begin in a later piece.
        valueIsMember_ = stack_.size() == 1;
        at_ = At::kValue;
        break;
      }

      case At::kLiteral: {
        while (literalRead_ < literal_.size() && i_ < n) {
          if (p[i_] != literal_[literalRead_]) return Fail();
          ++i_;
          ++literalRead_;
        }
        if (literalRead_ < literal_.size()) return ran_out();
        ValueDone();
        break;
      }

      case At::kNumber: {
        int state = number_;
        for (; i_ < n; ++i_) {
          int next = NumberStep(state, p[i_]);
          if (next == kNumBad) return Fail();
          if (next == kNumEnd) break;
          state = next;
        }
        number_ = state;
        // The next piece may bring more digits, turning "12" into "123", so the value is not ended
        // yet.
        if (i_ >= n && !final) return;
        if (!NumberComplete(state)) return Fail();
        ValueDone();
        break;
      }

      case At::kAfter: {
        bool more = skip_space();
        // Running out of bytes with no container open is no failure, even in the final pass.
        if (stack_.empty()) {
          if (more) return Fail();  // something after the value
          return;                   // complete, unless more arrives
        }
        if (!more) return ran_out();
        char c = p[i_];
        char open = stack_.back();
        if (c == ',') {
          ++i_;
          at_ = open == '{' ? At::kKey : At::kValue;
        } else if ((c == '}' && open == '{') || (c == ']' && open == '[')) {
          stack_.pop_back();
          ++i_;
          ValueDone();
        } else {
          return Fail();
        }
        break;
      }
    }
  }
}

}  // namespace qm::json
