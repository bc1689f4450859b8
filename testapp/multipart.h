// multipart/form-data read as a stream: part contents are handed on as they
// are found and never held beyond the length of one delimiter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::testapp {

// The boundary of a "multipart/form-data" Content-Type value, or nothing
// when the value is another type or its boundary is missing or longer than
// 70 characters.
std::optional<std::string> FormBoundary(std::string_view contentType);

// The headers of one part.
struct PartHead {
  std::string name;                     // the form field name
  std::optional<std::string> filename;  // as written between its quotes, undecoded
  std::string contentType;              // empty when absent
};

class MultipartReader {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // A part begins. A non-empty result rejects the body with that text.
    virtual std::string OnPart(const PartHead& head) = 0;
    // The next bytes of the current part.
    virtual void OnData(std::string_view data) = 0;
    // The current part's delimiter came: its contents are complete.
    virtual void OnPartEnd() = 0;
  };

  MultipartReader(std::string boundary, Handler* handler);

  // Takes the next piece of the body. False once the body is malformed or
  // rejected; `error` says why and further pieces are ignored.
  bool Feed(std::string_view piece);
  // The body ended: false when it is malformed or the closing delimiter had
  // not come.
  bool Finish();
  // The closing delimiter was seen.
  bool complete() const { return state_ == State::epilogue; }
  const std::string& error() const { return error_; }

 private:
  enum class State { preamble, afterDelimiter, headers, body, epilogue, failed };
  void Process();
  bool Fail(std::string why);

  std::string delimiter_;  // CR LF "--" boundary
  Handler* handler_;
  State state_ = State::preamble;
  std::string buf_;  // what came and is not yet decided
  size_t pos_ = 0;   // bytes of buf_ already decided
  std::string error_;
};

}  // namespace qm::testapp
