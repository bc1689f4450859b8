/*
 * Splits a multipart/form-data body into parts while it arrives in pieces of any size.
 * FormBoundary takes the boundary from the Content-Type value for the reader's constructor. Feed
 * appends to buf_ and runs Process, a state machine that moves pos_ past the bytes it has decided
 * and calls the handler, after which Feed erases those bytes. Finish has to follow the last Feed,
 * as only it can tell a body cut short from one still arriving. A failure is final and keeps its
 * first message.
 */
#include "testapp/multipart.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "testapp/wire.h"

namespace qm::testapp {
namespace {

constexpr size_t kMaxPartHeaders = 16 * 1024;
constexpr size_t kMaxBoundary = 70;

bool IsTokenChar(char c) {
  // The cast lets bytes above 0x7f count as token characters even where char is signed and they
  // would compare as negative.
  return static_cast<unsigned char>(c) > ' ' && c != ';' && c != '=' && c != '"' && c != ',' && c != 0x7f;
}

// A header value of the form `type *(";" attribute "=" value)`; quoted
// values are kept as written between their quotes.
struct Parameters {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [n, v] : params) {
      // Names match without regard to case, and the first of several equal names wins.
      if (EqualFold(n, name)) return v;
    }
    return std::nullopt;
  }
};

std::optional<Parameters> ParseParameters(std::string_view s) {
  Parameters out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipSpace();
  size_t start = i;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  out.type = std::string(s.substr(start, i - start));
  if (out.type.empty()) return std::nullopt;
  for (;;) {
    skipSpace();
    if (i == s.size()) return out;
    if (s[i] != ';') return std::nullopt;
    ++i;
    skipSpace();
    if (i == s.size()) return out;  // a trailing ";"
    start = i;
    while (i < s.size() && IsTokenChar(s[i])) ++i;
    std::string name(s.substr(start, i - start));
    skipSpace();
    if (name.empty() || i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    skipSpace();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      // The loop below steps over a backslash together with the character after it, so an escaped
      // quote does not end the value. That step can go past the end, hence the >= in the check
      // that follows.
      start = ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      if (i >= s.size()) return std::nullopt;
      value = std::string(s.substr(start, i - start));
      ++i;
    } else {
      start = i;
      while (i < s.size() && IsTokenChar(s[i])) ++i;
      value = std::string(s.substr(start, i - start));
      // An unquoted value may not be empty, but a quoted one may: filename="" is accepted.
      if (value.empty()) return std::nullopt;
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace

std::optional<std::string> FormBoundary(std::string_view contentType) {
  std::optional<Parameters> p = ParseParameters(contentType);
  if (!p || !EqualFold(p->type, "multipart/form-data")) return std::nullopt;
  std::optional<std::string> b = p->Get("boundary");
  if (!b || b->empty() || b->size() > kMaxBoundary) return std::nullopt;
  return b;
}

// The handler is held by plain pointer and must outlive the reader.
MultipartReader::MultipartReader(std::string boundary, Handler* handler)
    : delimiter_("\r\n--" + boundary), handler_(handler) {
  buf_ = "\r\n";  // so that a delimiter at the very start is found like any other
}

bool MultipartReader::Fail(std::string why) {
  state_ = State::failed;
  error_ = std::move(why);
  // Views into buf_ are no longer valid after this, so the callers in Process return at once.
  buf_.clear();
  pos_ = 0;
  return false;
}

bool MultipartReader::Feed(std::string_view piece) {
  if (state_ == State::failed) return false;
  if (state_ == State::epilogue) return true;  // after the closing delimiter: ignored
  buf_.append(piece);
  Process();
  if (state_ == State::failed) return false;
  // Erased only after Process has returned, because the data it passes to the handler points into
  // buf_.
  buf_.erase(0, pos_);
  pos_ = 0;
  return true;
}

bool MultipartReader::Finish() {
  if (state_ == State::failed) return false;
  if (state_ != State::epilogue) return Fail("the body ended before the closing boundary");
  return true;
}

void MultipartReader::Process() {
  for (;;) {
    std::string_view rest = std::string_view(buf_).substr(pos_);
    switch (state_) {
      case State::preamble:
      case State::body: {
        size_t at = rest.find(delimiter_);
        // Without a match, the last delimiter_.size() - 1 bytes are held back, since they may be
        // the start of a delimiter that the next piece completes. With a delimiter of 10 bytes and
        // 25 bytes at hand, 16 are decided and 9 wait.
        size_t decided = at != std::string_view::npos           ? at
                         : rest.size() >= delimiter_.size() - 1 ? rest.size() - (delimiter_.size() - 1)
                                                                : 0;
        if (state_ == State::body && decided > 0) handler_->OnData(rest.substr(0, decided));
        pos_ += decided;
        if (at == std::string_view::npos) return;
        if (state_ == State::body) handler_->OnPartEnd();
        pos_ += delimiter_.size();
        state_ = State::afterDelimiter;
        break;
      }
      case State::afterDelimiter: {
        // Two bytes are needed to tell the closing "--" from the end of the line.
        if (rest.size() < 2) return;
        if (rest.substr(0, 2) == "--") {
          pos_ += 2;
          state_ = State::epilogue;
          break;
        }
        size_t eol = rest.find("\r\n");
        if (eol == std::string_view::npos) {
          // Spaces and tabs may follow the boundary, and this limit keeps an endless run of them
          // from filling the buffer.
          if (rest.size() > 256) Fail("a boundary line goes on after the boundary");
          return;
        }
        if (rest.substr(0, eol).find_first_not_of(" \t") != std::string_view::npos) {
          Fail("a boundary line goes on after the boundary");
          return;
        }
        pos_ += eol + 2;
        state_ = State::headers;
        break;
      }
      case State::headers: {
        // A line end right at the start means that the part has no headers. Otherwise they run up
        // to the first blank line.
        size_t end = rest.substr(0, 2) == "\r\n" ? 0 : rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (rest.size() > kMaxPartHeaders) Fail("part headers longer than 16 KiB");
          return;
        }
        // Checked again because overlong headers can arrive complete in a single piece and so miss
        // the check above.
        if (end > kMaxPartHeaders) {
          Fail("part headers longer than 16 KiB");
          return;
        }
        PartHead head;
        bool disposition = false;
        // Keeps the line end of the last header, so the loop finds one for each line: for "A: b"
        // and its blank line, end is 4 and lines holds 6 bytes.
        std::string_view lines = rest.substr(0, end == 0 ? 0 : end + 2);
        while (!lines.empty()) {
          size_t eol = lines.find("\r\n");
          std::string_view line = lines.substr(0, eol);
          lines.remove_prefix(eol + 2);
          size_t colon = line.find(':');
          if (colon == std::string_view::npos) {
            Fail("a part header line without a colon");
            return;
          }
          std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
          if (EqualFold(name, "Content-Disposition")) {
            std::optional<Parameters> p = ParseParameters(value);
            if (!p || !EqualFold(p->type, "form-data") || !p->Get("name")) {
              Fail("a part whose Content-Disposition is not form-data with a name");
              return;
            }
            disposition = true;
            head.name = *p->Get("name");
            head.filename = p->Get("filename");
          } else if (EqualFold(name, "Content-Type")) {
            head.contentType = std::string(value);
          }
        }
        // A part with no headers at all ends here too.
        if (!disposition) {
          Fail("a part without Content-Disposition");
          return;
        }
        pos_ += end == 0 ? 2 : end + 4;
        // Set before OnPart is called, so that a refusal can replace it with the failed state.
        state_ = State::body;
        if (std::string why = handler_->OnPart(head); !why.empty()) {
          Fail(std::move(why));
          return;
        }
        break;
      }
      case State::epilogue:
        // What follows the closing delimiter is dropped.
        pos_ = buf_.size();
        return;
      case State::failed:
        return;
    }
  }
}

}  // namespace qm::testapp
