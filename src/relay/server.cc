/*
 * Moves messages from the input to the handler and replies back to the output. The reader parses
 * lines and dispatches them, enqueue() admits a call, a worker runs it through the handler, and
 * the writer commits and writes its reply. live_ maps the id of each admitted request to its call
 * until the reply is committed or the call is forgotten, which is how duplicates are refused and
 * cancellations find their target. accepted_ counts calls from admission until their worker is
 * finished with them.
 */
#include "relay/server.h"

#include "base/json_text.h"
#include "base/pool.h"
#include "base/utf8.h"

namespace qm::relay {

using namespace std::chrono_literals;

// Zero means unset, so a caller cannot ask for a deadline or stall time of zero.
void Options::defaults() {
  if (ShutdownDeadline == Duration::zero()) ShutdownDeadline = 10s;
  if (StdoutStall == Duration::zero()) StdoutStall = 30s;
}

// The later initializers read o_ because `o` has been moved from, which relies on o_ being
// declared first. lines_ gets a raw pointer to the reader that o_ keeps alive.
Server::Server(Options o, std::shared_ptr<Logger> log)
    : o_(std::move(o)),
      log_(std::move(log)),
      lines_(o_.In.get(), kReadBuffer),
      handler_(o_.handler),
      run_ctx_(Context::Background().WithCancel()),
      epoch_(Clock::now()) {}

int64_t Server::elapsedNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch_).count();
}

Task<void> Server::send(std::optional<Reply> r) {
  if (!r) co_return;
  co_await out_.Push(*r, run_ctx_.done(), broken_);
}

Task<bool> Server::sendFor(std::shared_ptr<Call> c, Reply r) {
  r.call = c;
  bool put = co_await out_.Push(r, run_ctx_.done(), broken_, c->ctx.done());
  co_return put;
}

// The state checked here can change while the notice is queued, so writeOne() checks the call
// again.
bool Server::notifyFor(const std::shared_ptr<Call>& c, std::string line) {
  if (c->ctx.Done() || broken_.Fired()) return false;
  Reply r;
  r.line = std::move(line);
  r.call = c;
  r.notice = true;
  return out_.TryPush(r);
}

Task<void> Server::reader() {
  while (!run_ctx_.Done()) {
    qm::Error err = co_await lines_.readLine(&line_, kLineLimit);
    if (err.Is(errLineTooLong)) {
      co_await send(errorReply(kNullID, -32600, "The message is larger than 8 MiB."));
      continue;
    }
    // The line is handled before the error is looked at, so text that arrives together with the
    // end of input is still dispatched.
    if (!utf8::TrimSpace(line_).empty()) {
      Envelope env = parseEnvelope(line_);
      if (auto* bad = std::get_if<Reply>(&env)) {
        co_await send(std::move(*bad));
      } else {
        co_await dispatch(std::move(std::get<Message>(env)));
      }
    }
    if (err) break;
  }
  input_ended_.Fire();
}

Task<void> Server::dispatch(Message m) {
  // Cancellations are handled here and not queued, so they can overtake the request they name
  // while it still waits for a worker.
  if (m.kind == Kind::kindNotification && m.method == "notifications/cancelled") {
    cancelRequest(m.params);
    co_return;
  }
  bool connected = handler_->connected();
  if (m.kind == Kind::kindRequest) {
    if (!connected) {
      co_await send(handler_->notConnected(m.id));
    } else if (!initialized_ && m.method == "ping") {
      co_await send(mustResult(m.id));
    } else if (!initialized_ && m.method != "initialize") {
      co_await send(errorReply(m.id, -32002, "Send initialize first."));
    } else {
      co_await enqueue(std::move(m));
    }
    co_return;
  }
  if (!connected || !initialized_) co_return;
  co_await enqueue(std::move(m));
}

Task<void> Server::enqueue(Message m) {
  auto c = std::make_shared<Call>(run_ctx_.WithCancel());
  c->msg = std::move(m);
  bool request = c->msg.kind == Kind::kindRequest;
  // The number is taken before the duplicate and queue checks, so a refused message uses one up
  // too.
  c->seq = ++seq_;
  if (request) {
    c->key = idKey(c->msg.id);
    // On a duplicate id the earlier call keeps its entry; only the new one is cancelled and
    // refused.
    if (!live_.emplace(c->key, c).second) {
      c->cancel();
      co_await send(errorReply(c->msg.id, -32600, "a request with this id is still running"));
      co_return;
    }
  }
  // Counted before the push, since a worker that takes the call will lower the count; a failed
  // push undoes it below.
  accepted_.Add(1);
  // An idle worker takes the call at once, without it taking a place.
  std::shared_ptr<Call> item = c;
  if (queue_.TryPush(item)) co_return;
  forget(c);
  accepted_.Add(-1);
  if (request) {
    co_await send(errorReply(c->msg.id, -32000, "The connection is busy: too many requests are waiting. Try again."));
  } else {
    log_->printf("queue full: dropped a %s",
                 c->msg.kind == Kind::kindNotification ? "notification" : "client response");
  }
}

void Server::forget(const std::shared_ptr<Call>& c) {
  c->cancel();
  if (c->msg.kind != Kind::kindRequest) return;
  auto it = live_.find(c->key);
  // The entry is erased only if it is this very call, so another call under the same id stays
  // registered.
  if (it != live_.end() && it->second == c) live_.erase(it);
}

void Server::cancelRequest(std::string_view params) {
  std::string_view p = json::TrimJSONSpace(params);
  if (p.empty() || p[0] != '{' || !json::Valid(p)) return;
  std::optional<std::string_view> request_id;
  json::WalkObject(p, [&](std::string_view name, std::string_view value) {
    if (json::DecodeString(name) == "requestId") request_id = value;
  });
  if (!request_id) return;
  std::string key = idKey(*request_id);
  if (key.empty()) return;
  auto it = live_.find(key);
  if (it == live_.end()) return;
  Call& c = *it->second;
  if (c.committed || c.msg.method == "initialize") return;
  // The entry stays in live_ until a worker or the writer lets the call go, so the id cannot be
  // reused before then.
  c.canceled = true;
  c.cancel();
}

Task<void> Server::worker() {
  for (;;) {
    // Once the run is cancelled no queued call starts: it would only meet
    // cancelled exchanges, and reads of the endpoint that nobody waits for.
    if (run_ctx_.Done()) break;
    std::optional<std::shared_ptr<Call>> c = co_await queue_.Pop(run_ctx_.done());
    if (!c) break;
    // The run may have ended while Pop waited. A call already taken off the queue must then be
    // abandoned, or accepted_ would stay too high.
    if (run_ctx_.Done()) {
      abandon(*c);
      break;
    }
    co_await run(*c);
  }
  workers_.Add(-1);
}

void Server::abandon(const std::shared_ptr<Call>& c) {
  forget(c);
  accepted_.Add(-1);
  ++abandoned_;
}

Task<void> Server::run(std::shared_ptr<Call> c) {
  // Lowers accepted_ on every way out of run(). For a sent reply that means once it is queued, not
  // once it is written.
  struct Done {
    WaitCounter& accepted;
    ~Done() { accepted.Add(-1); }
  } done{accepted_};
  if (c->canceled) {
    forget(c);
    co_return;
  }
  if (c->msg.kind != Kind::kindRequest) {
    co_await handler_->forwardQuiet(c);
    c->cancel();
    co_return;
  }
  std::optional<Reply> r = co_await handler_->handle(c);
  if (!r || c->canceled || run_ctx_.Done()) {
    forget(c);
    co_return;
  }
  bool sent = co_await sendFor(c, std::move(*r));
  // A queued reply leaves the call in live_ for commit() to remove, so a cancellation can still
  // withdraw it. Without a queued reply no commit follows, and the entry is removed here.
  if (!sent) forget(c);
}

bool Server::open(const Call& c) const { return !c.committed && !c.canceled && !c.ctx.Done(); }

// Settles the race between reply and cancellation. The id is released either way; a cancelled call
// gives false and its reply is dropped, otherwise at_commit runs at once, with no wait in between.
bool Server::commit(Call& c, const std::function<void()>& at_commit) {
  auto it = live_.find(c.key);
  if (c.msg.kind == Kind::kindRequest && it != live_.end() && it->second.get() == &c) live_.erase(it);
  if (c.canceled) return false;
  c.committed = true;
  if (at_commit) at_commit();
  return true;
}

Task<void> Server::writer() {
  for (;;) {
    std::optional<Reply> r = co_await out_.Pop(run_ctx_.done());
    if (!r || run_ctx_.Done()) co_return;
    bool ok = co_await writeOne(std::move(*r));
    if (!ok) co_return;
  }
}

Task<bool> Server::writeOne(Reply r) {
  // A flush marker carries no text. It fires when the writer reaches it, after everything queued
  // earlier was handled.
  if (r.flushed) {
    r.flushed->Fire();
    co_return true;
  }
  if (r.call && r.notice) {
    // Once the call's reply is taken, or the call has ended, nothing more
    // is said about it.
    if (!open(*r.call)) co_return true;
  } else if (r.call) {
    bool ok = commit(*r.call, r.atCommit);
    r.call->cancel();
    if (!ok) co_return true;
  } else if (r.atCommit) {
    r.atCommit();
  }
  // The line is committed: what follows may wait, and nothing of the
  // decision above can change meanwhile.
  bool ok = co_await writeText(std::make_shared<Reply>(std::move(r)));
  co_return ok;
}

Task<bool> Server::writeText(std::shared_ptr<Reply> r) {
  std::string_view line = r->text();
  if (line.size() <= kWriteNowLimit && o_.Out->WritableNow(line.size())) {
    // It goes in whole at once: written from the loop, it cannot hang.
    progress_->store(elapsedNanos() + 1);
    Error err = o_.Out->Write(line.data(), line.size());
    progress_->store(0);
    if (err) breakStdout();
    co_return !err;
  }
  // A write that may wait for the client to read goes to the pool, in
  // pieces, each timed by the stall watch.
  auto self = shared_from_this();
  std::shared_ptr<ByteWriter> out = o_.Out;
  std::shared_ptr<std::atomic<int64_t>> progress = progress_;
  TimePoint epoch = epoch_;
  poolWrites_.Add(1);
  auto job = Job<Error>::Start(Lane::stream, [r, out, progress, epoch] {
    std::string_view text = r->text();
    // Each piece stores a new start time, so a long line is timed piece by piece: 150000 bytes go
    // as 65536, 65536 and 18928.
    for (size_t at = 0; at < text.size(); at += kWritePiece) {
      size_t n = std::min(kWritePiece, text.size() - at);
      progress->store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch).count() + 1);
      if (Error err = out->Write(text.data() + at, n)) {
        progress->store(0);
        return err;
      }
    }
    progress->store(0);
    return Error();
  });
  // A write that hangs is the watch's to judge; the writer then stays with
  // it, as a writer stuck in its write would.
  size_t event = co_await Select(On(job->done()), On(broken_));
  poolWrites_.Add(-1);
  // Output broke first: the job may still be running, so its result is not read. It holds its own
  // references to the reply, the stream and the progress value.
  if (event != 0) co_return false;
  if (job->result()) {
    breakStdout();
    co_return false;
  }
  co_return true;
}

Task<int> Run(Context ctx, Options o) {
  o.defaults();
  std::shared_ptr<Logger> log = o.logger ? o.logger : std::make_shared<Logger>(o.Log);
  auto server = std::make_shared<Server>(std::move(o), std::move(log));
  co_return co_await server->serve(std::move(ctx));
}

}  // namespace qm::relay
