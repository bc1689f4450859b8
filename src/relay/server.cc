#include "relay/server.h"

#include <thread>

#include "base/hand_over.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace qm::relay {

using namespace std::chrono_literals;

void Options::defaults() {
  if (ShutdownDeadline == Duration::zero()) ShutdownDeadline = 10s;
  if (StdoutStall == Duration::zero()) StdoutStall = 30s;
}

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

void Server::send(std::optional<Reply> r) {
  if (!r) return;
  unwritten_.fetch_add(1);
  if (!out_.Push(*r, {&run_ctx_.done(), &broken_})) unwritten_.fetch_sub(1);
}

bool Server::sendFor(const std::shared_ptr<Call>& c, Reply r) {
  r.call = c;
  unwritten_.fetch_add(1);
  bool put = out_.Push(r, {&run_ctx_.done(), &broken_, &c->ctx.done()});
  if (!put) unwritten_.fetch_sub(1);
  return put;
}

bool Server::notifyFor(const std::shared_ptr<Call>& c, std::string line) {
  if (c->ctx.Done() || broken_.Fired()) return false;
  Reply r;
  r.line = std::move(line);
  r.call = c;
  r.notice = true;
  unwritten_.fetch_add(1);
  if (out_.TryPush(r)) return true;
  unwritten_.fetch_sub(1);
  return false;
}

std::shared_ptr<Call> Server::read() {
  while (!run_ctx_.Done()) {
    qm::Error err = lines_.readLine(&line_, kLineLimit);
    if (err.Is(errLineTooLong)) {
      send(errorReply(kNullID, -32600, "The message is larger than 8 MiB."));
      continue;
    }
    if (!utf8::TrimSpace(line_).empty()) {
      Envelope env = parseEnvelope(line_);
      if (auto* bad = std::get_if<Reply>(&env)) {
        send(std::move(*bad));
      } else if (auto c = dispatch(std::move(std::get<Message>(env)), !err && !lines_.buffered())) {
        return c;
      }
    }
    if (err) break;
  }
  input_ended_.Fire();
  return nullptr;
}

std::shared_ptr<Call> Server::dispatch(Message m, bool may_keep) {
  if (m.kind == Kind::kindNotification && m.method == "notifications/cancelled") {
    cancelRequest(m.params);
    return nullptr;
  }
  bool connected = handler_->connected();
  bool ready;
  {
    std::lock_guard<std::mutex> lock(mu);
    ready = initialized;
  }
  if (m.kind == Kind::kindRequest) {
    if (!connected) {
      send(handler_->notConnected(m.id));
    } else if (!ready && m.method == "ping") {
      send(mustResult(m.id));
    } else if (!ready && m.method != "initialize") {
      send(errorReply(m.id, -32002, "Send initialize first."));
    } else {
      return enqueue(std::move(m), may_keep);
    }
    return nullptr;
  }
  if (!connected || !ready) return nullptr;
  return enqueue(std::move(m), may_keep);
}

std::shared_ptr<Call> Server::enqueue(Message m, bool may_keep) {
  auto c = std::make_shared<Call>(run_ctx_.WithCancel());
  c->msg = std::move(m);
  bool request = c->msg.kind == Kind::kindRequest;
  bool duplicate = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    c->seq = ++seq_;
    if (request) {
      c->key = idKey(c->msg.id);
      duplicate = !live_.emplace(c->key, c).second;
    }
  }
  if (duplicate) {
    c->cancel();
    send(errorReply(c->msg.id, -32600, "a request with this id is still running"));
    return nullptr;
  }
  accepted_.Add(1);
  // Handing a call to a worker costs a wake-up and a switch between
  // threads, more than a quick exchange itself. When it is the only call
  // admitted and no more input is in hand, the reader runs it itself.
  if (may_keep && accepted_.Value() == 1) return c;
  std::shared_ptr<Call> item = c;
  if (queue_.TryPush(item)) return nullptr;
  forget(c);
  accepted_.Add(-1);
  if (request) {
    send(errorReply(c->msg.id, -32000, "The connection is busy: too many requests are waiting. Try again."));
  } else {
    log_->printf("queue full: dropped a %s",
                 c->msg.kind == Kind::kindNotification ? "notification" : "client response");
  }
  return nullptr;
}

void Server::forget(const std::shared_ptr<Call>& c) {
  c->cancel();
  if (c->msg.kind != Kind::kindRequest) return;
  std::lock_guard<std::mutex> lock(mu);
  auto it = live_.find(c->key);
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
  std::lock_guard<std::mutex> lock(mu);
  auto it = live_.find(key);
  if (it == live_.end()) return;
  Call& c = *it->second;
  if (c.committed || c.msg.method == "initialize") return;
  c.canceled.store(true);
  c.cancel();
}

void Server::member(bool reading) {
  for (;;) {
    if (reading) {
      std::shared_ptr<Call> c = read();
      if (!c) return;
      reading = runKept(c);
      continue;
    }
    // Once the run is cancelled no queued call starts: it would only meet
    // cancelled exchanges, and reads of the endpoint that nobody waits for.
    if (run_ctx_.Done()) break;
    std::optional<std::shared_ptr<Call>> c = queue_.Pop({&run_ctx_.done()});
    if (!c) break;
    if (!*c) {
      // The reading role, passed on by a reader held up by its own call.
      workers_.Add(-1);
      reading = true;
      continue;
    }
    if (run_ctx_.Done()) {
      abandon(*c);
      break;
    }
    run(*c);
  }
  workers_.Add(-1);
}

bool Server::runKept(const std::shared_ptr<Call>& c) {
  // Counted as a worker from here, so the shutdown waits for this call as
  // for any other. Under mu, which the shutdown holds to cancel the run:
  // either the call is counted before the cancel, or it sees the cancel.
  bool ended;
  {
    std::lock_guard<std::mutex> lock(mu);
    ended = run_ctx_.Done();
    if (!ended) workers_.Add(1);
  }
  if (ended) {
    abandon(c);
    return true;  // the read that follows sees the end of the run
  }
  bool handed;
  {
    // Held up past kReadHandOver, the reader gives the reading role to an
    // idle worker, so that cancellations and the end of the input are
    // still read, and goes on as a worker itself.
    HandOver duty(kReadHandOver, [this] {
      std::shared_ptr<Call> role;
      return queue_.TryPush(role);
    });
    run(c);
    handed = duty.Done();
  }
  if (handed) return false;
  workers_.Add(-1);
  return true;
}

void Server::abandon(const std::shared_ptr<Call>& c) {
  forget(c);
  accepted_.Add(-1);
  abandoned_.fetch_add(1);
}

void Server::run(const std::shared_ptr<Call>& c) {
  struct Done {
    WaitCounter& accepted;
    ~Done() { accepted.Add(-1); }
  } done{accepted_};
  if (c->canceled.load()) {
    forget(c);
    return;
  }
  if (c->msg.kind != Kind::kindRequest) {
    handler_->forwardQuiet(*this, c);
    c->cancel();
    return;
  }
  std::optional<Reply> r = handler_->handle(*this, c);
  if (!r || c->canceled.load() || run_ctx_.Done()) {
    forget(c);
    return;
  }
  if (writeNow(c, *r)) return;
  if (!sendFor(c, std::move(*r))) forget(c);
}

bool Server::open(const Call& c) {
  std::lock_guard<std::mutex> lock(mu);
  return !c.committed && !c.canceled.load() && !c.ctx.Done();
}

bool Server::commit(Call& c, const std::function<void()>& at_commit) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = live_.find(c.key);
  if (c.msg.kind == Kind::kindRequest && it != live_.end() && it->second.get() == &c) live_.erase(it);
  if (c.canceled.load()) return false;
  c.committed = true;
  if (at_commit) at_commit();
  return true;
}

void Server::writer() {
  for (;;) {
    std::optional<Reply> r = out_.Pop({&run_ctx_.done()});
    if (!r || run_ctx_.Done()) return;
    std::lock_guard<std::mutex> lock(write_mu_);
    bool ok = writeOne(*r);
    unwritten_.fetch_sub(1);
    if (!ok) return;
  }
}

// A small reply goes out from its worker when the writer has nothing in
// hand and standard output takes it at once: one thread hand-off less per
// request. Anything else waits its turn with the writer.
bool Server::writeNow(const std::shared_ptr<Call>& c, Reply& r) {
  if (r.text().size() > kWriteNowLimit) return false;
  std::unique_lock<std::mutex> lock(write_mu_, std::try_to_lock);
  if (!lock.owns_lock() || unwritten_.load() != 0) return false;
  if (run_ctx_.Done() || broken_.Fired() || !o_.Out->WritableNow(r.text().size())) return false;
  r.call = c;
  writeOne(r);
  return true;
}

// Writes one item for standard output; false once standard output broke.
// write_mu_ must be held.
bool Server::writeOne(Reply& r) {
  if (r.flushed) {
    r.flushed->Fire();
    return true;
  }
  if (r.call && r.notice) {
    // Decided under the lock that commits replies: once the call's reply is
    // taken, or the call has ended, nothing more is said about it.
    if (!open(*r.call)) return true;
  } else if (r.call) {
    bool ok = commit(*r.call, r.atCommit);
    r.call->cancel();
    if (!ok) return true;
  } else if (r.atCommit) {
    std::lock_guard<std::mutex> lock(mu);
    r.atCommit();
  }
  std::string_view line = r.text();
  for (size_t at = 0; at < line.size(); at += kWritePiece) {
    size_t n = std::min(kWritePiece, line.size() - at);
    progress_.store(elapsedNanos() + 1);
    if (o_.Out->Write(line.data() + at, n)) {
      progress_.store(0);
      breakStdout();
      return false;
    }
  }
  progress_.store(0);
  return true;
}

int Run(const Context& ctx, Options o) {
  o.defaults();
  std::shared_ptr<Logger> log = o.logger ? o.logger : std::make_shared<Logger>(o.Log);
  auto server = std::make_shared<Server>(std::move(o), std::move(log));
  return server->serve(ctx);
}

}  // namespace qm::relay
