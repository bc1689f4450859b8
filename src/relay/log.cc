/*
 * Takes log lines from callers and writes them from one task. line() cleans and prefixes a message
 * and pushes it without waiting; run() pops and writes until the queue is closed and empty,
 * reports the drop count and fires done, which close() waits for. The state is shared between
 * them, and unless run() was started, close() ends only with its context.
 */
#include "relay/log.h"

#include "base/mutex.h"
#include "base/pool.h"
#include "base/utf8.h"

namespace qm::relay {

struct Logger::State {
  explicit State(std::shared_ptr<ByteWriter> w) : out(std::move(w)), ch(kLogQueue) {}
  std::shared_ptr<ByteWriter> out;
  BoundedQueue<std::string> ch;
  Signal done;
  std::atomic<int64_t> dropped{0};
  // Orders closing against queueing: no line is queued after the close.
  Mutex mu;
  bool closed GUARDED_BY(mu) = false;
};

namespace {

// Writes `text` to `out`, from the loop when it takes it at once; else on
// the pool, waiting as long as it takes.
Task<Error> WriteLine(std::shared_ptr<ByteWriter> out, std::string text) {
  if (out->WritableNow(text.size())) co_return out->Write(text.data(), text.size());
  auto line = std::make_shared<std::string>(std::move(text));
  auto write = [out, line] { return out->Write(line->data(), line->size()); };
  co_return co_await Blocking(Lane::stream, write);
}

}  // namespace

Logger::Logger(std::shared_ptr<ByteWriter> out) : s_(std::make_shared<State>(std::move(out))) {}

// Closing the queue here lets run() finish even when close() was not called.
Logger::~Logger() {
  MutexLock lock(&s_->mu);
  if (!s_->closed) {
    s_->closed = true;
    s_->ch.Close();
  }
}

Task<void> Logger::run() {
  // This copy keeps the state alive if the Logger is destroyed while the task waits.
  std::shared_ptr<State> s = s_;
  while (std::optional<std::string> text = co_await s->ch.Pop()) {
    if (!s->out) continue;
    Error err = co_await WriteLine(s->out, std::move(*text));
    if (err) s->dropped.fetch_add(1);
  }
  int64_t lost = s->dropped.load();
  if (lost > 0 && s->out) {
    (void)co_await WriteLine(s->out, "quorbit-mcp: " + std::to_string(lost) + " log lines were dropped\n");
  }
  s->done.Fire();
}

void Logger::line(std::string_view message) {
  std::string text = "quorbit-mcp: ";
  // The limit covers the message alone: with the 13-byte prefix and the newline, a queued line has
  // at most 526 bytes.
  text += cleanLine(message);
  text += '\n';
  MutexLock lock(&s_->mu);
  if (s_->closed) return;
  if (!s_->ch.TryPush(text)) s_->dropped.fetch_add(1);
}

Task<void> Logger::close(Context ctx) {
  {
    MutexLock lock(&s_->mu);
    if (!s_->closed) {
      s_->closed = true;
      s_->ch.Close();
    }
  }
  std::shared_ptr<State> s = s_;
  co_await Select(On(s->done), On(ctx.done()));
}

int64_t Logger::dropped() const { return s_->dropped.load(); }

std::string cleanLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size();) {
    char32_t r;
    size_t n = utf8::Decode(message, i, &r);
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      out.push_back(' ');
    } else if (r == utf8::kReplacement && n == 1) {
      // A bad byte grows from one byte to three here, so the limit is applied to the output, after
      // the loop.
      utf8::Append(out, r);
    } else {
      out.append(message.substr(i, n));
    }
    i += n;
  }
  if (out.size() > kLogMessageLimit) {
    out = std::string(utf8::CutToBoundary(std::string_view(out).substr(0, kLogMessageLimit)));
  }
  return out;
}

}  // namespace qm::relay
