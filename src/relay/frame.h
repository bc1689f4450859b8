// JSON-RPC framing: cutting standard input into lines, checking each line's
// envelope, the key under which a request id is tracked, and every reply
// line the relay writes itself. Plain functions, safe from any thread, but
// for the line reader, which is a task's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/stream.h"
#include "base/wait.h"

namespace qm::relay {

enum class Kind { kindRequest = 0, kindNotification = 1, kindResponse = 2 };

// One accepted envelope.
struct Message {
  Kind kind = Kind::kindRequest;
  std::string id;      // raw, trimmed; requests only
  std::string method;  // decoded; empty for a response
  std::string params;  // raw, as it stood; empty when absent
  std::string raw;     // the whole line, trimmed: what is sent on
};

struct Call;

// One item for standard output.
struct Reply {
  // The complete line, newline included, from byte `skip` on: a reply made
  // inside the app's own reply keeps the bytes before its head.
  std::string line;
  size_t skip = 0;
  std::shared_ptr<Call> call;        // the request it answers (sendFor)
  // Run by the writer as it commits the line, before its first byte goes
  // out and with no wait between the commit and it: what follows from the
  // client seeing the line is decided there, as the client may act on it
  // the moment it arrives. Never run for a reply that is dropped.
  std::function<void()> atCommit;
  std::shared_ptr<Signal> flushed;   // set only on a flush marker
  // A notification about `call` rather than its answer: written only while
  // the call is still open (notifyFor).
  bool notice = false;

  std::string_view text() const { return std::string_view(line).substr(skip); }
};

// The shape of every reply line; the three raw members hold JSON text,
// owned by the caller until encode returns.
struct WireReply {
  std::string_view ID;
  std::string_view Result;
  std::string_view Error;
};

constexpr size_t kLineLimit = 8 * 1024 * 1024;
constexpr std::string_view kNullID = "null";

extern const qm::Error errLineTooLong;  // "line too long"

// Standard input seen through a buffer; readLine pulls whole lines from it.
class LineReader {
 public:
  explicit LineReader(AsyncReader* in, size_t buffer_size = 64 * 1024);

  // Reads the next line into `line` (without its newline). Returns empty on
  // success, errLineTooLong for a line over `limit` (consumed whole, at no
  // memory cost), or the read error, in which case `line` holds what was
  // gathered before it (possibly a last line without a newline).
  Task<qm::Error> readLine(std::string* line, size_t limit);
  // Whether bytes past the last line are already read in.
  bool buffered() const { return start_ < end_; }

 private:
  AsyncReader* in_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
};

// Exactly one of the two is set.
using Envelope = std::variant<Message, Reply>;
Envelope parseEnvelope(std::string_view line);

bool validID(std::string_view raw);
std::string idKey(std::string_view raw);

Result<Reply> encode(const WireReply& w);
// The reply line for `result`, which must be valid JSON lying inside `body`
// (the app's whole reply, already checked), built in `body`'s own memory
// when there is room before the result: a reply of many MiB is then neither
// copied nor held twice. `body` is taken either way. `compact` says the
// result is known to hold no white space between its tokens: it is then
// not read again.
Result<Reply> encodeResult(std::string&& body, std::string_view id, std::string_view result, bool compact = false);
Reply errorReply(std::string_view id, int64_t code, std::string_view message);
Reply toolErrorReply(std::string_view id, std::string_view text);
Reply mustResult(std::string_view id);

}  // namespace qm::relay
