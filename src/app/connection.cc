#include "app/connection.h"

#include <thread>

#include "base/hand_over.h"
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

Connection::Attempt Connection::read(const Context& ctx) {
  Error timedOut = endpoint::Refuse(endpoint::kUnreachable, "", "the endpoint file did not answer in time");
  Attempt out;
  out.start = now_();
  Duration limit = timeout_;
  std::shared_ptr<Slot> slot;
  if (pending_) {
    Duration age = Clock::now() - pending_->begun;
    if (pending_->slot->TryPop()) {
      pending_.reset();  // a late result is stale: read afresh
    } else if (age >= timeout_ || out.start - pending_->start >= timeout_) {
      out.port = timedOut;  // the earlier read hangs past its limit: no second one
      return out;
    } else {
      // A read whose caller left early: this caller waits out the rest of
      // that read's own time instead of starting another.
      slot = pending_->slot;
      out.start = pending_->start;
      limit = timeout_ - age;
    }
  }
  if (!slot) {
    if (!ep_) {
      out.port = endpoint::Refuse(endpoint::kUnreachable, "", "no endpoint to read");
      return out;
    }
    slot = std::make_shared<Slot>(1);
    pending_ = PendingRead{slot, out.start, Clock::now()};
    std::shared_ptr<endpoint::Endpoint> ep = ep_;
    std::thread([ep, slot] {
      Result<int> r = ep->Read(Context::Background());
      ReadResult result{r.ok() ? *r : 0, r.ok() ? Error() : r.error()};
      slot->TryPush(result);
    }).detach();
  }

  Timer timer(limit);
  std::optional<ReadResult> got;
  // The read's own limit is listed before the caller's context: when both
  // have come, the endpoint file was late.
  size_t first = Select({slot->Taken(got), On(timer.signal()), On(ctx.done())});
  if (!got) {
    if (first == 2) {
      out.left = true;
    } else {
      out.port = timedOut;
    }
    return out;
  }
  pending_.reset();
  if (now_() - out.start >= timeout_) {
    out.port = timedOut;
  } else if (got->err) {
    out.port = got->err;
  } else {
    out.port = got->port;
  }
  return out;
}

Result<Snapshot> Connection::readLocked(const Context& ctx) {
  // A caller that has stopped waiting starts nothing and records nothing:
  // its cancellation says nothing about the endpoint file.
  if (ctx.Done()) return ctx.Err();
  Attempt a = read(ctx);
  if (a.left) return ctx.Err();
  readAt_ = a.start;
  if (!a.port.ok()) {
    port_ = 0;
    std::string text = endpoint::Extract(a.port.error()).Text();
    if (text != failed_) {
      failed_ = text;
      log_.printf("Quorbit can't be reached: %s", text);
    }
    return errUnreadable;
  }
  int port = *a.port;
  if (port != port_) log_.printf("endpoint: port %d", port);
  port_ = port;
  okAt_ = readAt_;
  failed_.clear();
  return current();
}

bool Connection::backingOff() const {
  return port_ == 0 && readAt_ != WallTime{} && now_() - readAt_ < std::chrono::seconds(1);
}

Result<Snapshot> Connection::gate(const Context& ctx) {
  if (!dead_.empty()) return errNotConnected;
  std::unique_lock<std::mutex> lock = LockHandingOver(mu_);
  if (port_ != 0 && now_() - okAt_ < maxAge_) return current();
  if (backingOff()) return errUnreadable;
  return readLocked(ctx);
}

Result<Snapshot> Connection::refresh(const Context& ctx) {
  if (!dead_.empty()) return errNotConnected;
  std::unique_lock<std::mutex> lock = LockHandingOver(mu_);
  if (backingOff()) return errUnreadable;
  return readLocked(ctx);
}

Error Connection::gateAt(const Context& ctx, const Snapshot& snap) {
  Result<Snapshot> fresh = refresh(ctx);
  if (!fresh.ok()) return fresh.error();
  return fresh->port == snap.port ? Error() : errMoved;
}

}  // namespace qm::app
