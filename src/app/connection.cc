#include "app/connection.h"

#include "endpoint/error.h"

namespace qm::app {

const Error errNotConnected = Sentinel("not connected");
const Error errUnreadable = Sentinel("the endpoint can't be read");
const Error errMoved = Sentinel("the endpoint moved to another port");

std::string keyProblem(std::string_view key) {
  if (key.empty() || key == "${user_config.api_key}") return "the app passed no key";
  if (key.size() >= 14 && key.substr(0, 14) == "__encrypted__:") {
    return "the app passed an encrypted value instead of the key";
  }
  if (key.size() > 1024) return "the app passed a key longer than 1024 characters";
  for (unsigned char c : key) {
    // Bytes of non-ASCII characters are all above 0x7E, so a byte test
    // covers the decoded characters too.
    if (c < 0x21 || c > 0x7E) return "the app passed a key with characters a header can't carry";
  }
  return std::string();
}

Connection::Connection(relay::Logger& log, const Settings& o)
    : key_(o.Key),
      tier_(o.Tier),
      dead_(keyProblem(o.Key)),
      ep_(o.Endpoint),
      now_(o.Now),
      maxAge_(o.RefreshAfter),
      timeout_(o.ReadTimeout),
      log_(log) {
  if (!dead_.empty()) {
    log.printf("not connected until restart: %s", dead_);
  } else {
    log.printf("tier %s", tier_);
  }
}

Task<Connection::Attempt> Connection::read(const Context& ctx) {
  Error timedOut = endpoint::Refuse(endpoint::kUnreachable, "", "the endpoint file did not answer in time");
  Attempt out;
  out.start = now_();
  Duration limit = timeout_;
  std::shared_ptr<Job<Result<int>>> job;
  if (pending_) {
    Duration age = Clock::now() - pending_->begun;
    if (pending_->job->done().Fired()) {
      pending_.reset();  // a late result is stale: read afresh
    } else if (age >= timeout_ || out.start - pending_->start >= timeout_) {
      out.port = timedOut;  // the earlier read hangs past its limit: no second one
      co_return out;
    } else {
      // A read whose caller left early: this caller waits out the rest of
      // that read's own time instead of starting another.
      job = pending_->job;
      out.start = pending_->start;
      limit = timeout_ - age;
    }
  }
  if (!job) {
    if (!ep_) {
      out.port = endpoint::Refuse(endpoint::kUnreachable, "", "no endpoint to read");
      co_return out;
    }
    std::shared_ptr<endpoint::Endpoint> ep = ep_;
    job = Job<Result<int>>::Start(Lane::stream, [ep] { return ep->Read(Context::Background()); });
    pending_ = PendingRead{job, out.start, Clock::now()};
  }

  Timer timer(limit);
  // The read's own limit is listed before the caller's context: when both
  // have come, the endpoint file was late.
  size_t first = co_await Select(On(job->done()), On(timer.signal()), On(ctx.done()));
  if (first != 0) {
    if (first == 2) {
      out.left = true;
    } else {
      out.port = timedOut;
    }
    co_return out;
  }
  pending_.reset();
  const Result<int>& got = job->result();
  if (now_() - out.start >= timeout_) {
    out.port = timedOut;
  } else if (!got.ok()) {
    out.port = got.error();
  } else {
    out.port = *got;
  }
  co_return out;
}

Task<Result<Snapshot>> Connection::readLocked(const Context& ctx) {
  // A caller that has stopped waiting starts nothing and records nothing:
  // its cancellation says nothing about the endpoint file.
  if (ctx.Done()) co_return ctx.Err();
  Attempt a = co_await read(ctx);
  if (a.left) co_return ctx.Err();
  readAt_ = a.start;
  if (!a.port.ok()) {
    port_ = 0;
    std::string text = endpoint::Extract(a.port.error()).Text();
    if (text != failed_) {
      failed_ = text;
      log_.printf("Quorbit can't be reached: %s", text);
    }
    co_return errUnreadable;
  }
  int port = *a.port;
  if (port != port_) log_.printf("endpoint: port %d", port);
  port_ = port;
  okAt_ = readAt_;
  failed_.clear();
  co_return current();
}

bool Connection::backingOff() const {
  return port_ == 0 && readAt_ != WallTime{} && now_() - readAt_ < std::chrono::seconds(1);
}

Task<bool> Connection::lock(const Context& ctx) {
  if (mu_.TryLock()) co_return true;
  bool locked = co_await mu_.Lock(ctx.done());
  co_return locked;
}

Task<Result<Snapshot>> Connection::gate(Context ctx) {
  if (!dead_.empty()) co_return errNotConnected;
  // A fresh port needs no lock: nothing waits between the look and the use.
  if (port_ != 0 && now_() - okAt_ < maxAge_ && mu_.TryLock()) {
    mu_.Unlock();
    co_return current();
  }
  bool locked = co_await lock(ctx);
  if (!locked) co_return ctx.Err();
  TaskLock held(mu_);
  if (port_ != 0 && now_() - okAt_ < maxAge_) co_return current();
  if (backingOff()) co_return errUnreadable;
  co_return co_await readLocked(ctx);
}

Task<Result<Snapshot>> Connection::refresh(Context ctx) {
  if (!dead_.empty()) co_return errNotConnected;
  bool locked = co_await lock(ctx);
  if (!locked) co_return ctx.Err();
  TaskLock held(mu_);
  if (backingOff()) co_return errUnreadable;
  co_return co_await readLocked(ctx);
}

Task<Error> Connection::gateAt(Context ctx, Snapshot snap) {
  Result<Snapshot> fresh = co_await refresh(ctx);
  if (!fresh.ok()) co_return fresh.error();
  co_return fresh->port == snap.port ? Error() : errMoved;
}

}  // namespace qm::app
