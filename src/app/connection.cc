#include "app/connection.h"

#include <thread>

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

Result<int> Connection::read(const Context& ctx, WallTime start) {
  Error timedOut = endpoint::Refuse(endpoint::kUnreachable, "", "the endpoint file did not answer in time");
  if (pending_) {
    if (!pending_->TryPop()) return timedOut;  // the earlier read still hangs
    pending_.reset();                          // its late result is stale
  }
  if (!ep_) return endpoint::Refuse(endpoint::kUnreachable, "", "no endpoint to read");
  auto slot = std::make_shared<Slot>(1);
  pending_ = slot;
  std::shared_ptr<endpoint::Endpoint> ep = ep_;
  std::thread([ep, slot] {
    Result<int> r = ep->Read(Context::Background());
    readResult out{r.ok() ? *r : 0, r.ok() ? Error() : r.error()};
    slot->TryPush(out);
  }).detach();

  Timer timer(timeout_);
  std::optional<readResult> got;
  Select({slot->Taken(got), On(ctx.done()), On(timer.signal())});
  if (!got) return timedOut;
  pending_.reset();
  if (now_() - start >= timeout_) return timedOut;
  if (got->err) return got->err;
  return got->port;
}

Result<snapshot> Connection::readLocked(const Context& ctx) {
  WallTime start = now_();
  Result<int> r = read(ctx, start);
  readAt_ = start;
  if (!r.ok()) {
    port_ = 0;
    std::string text = endpoint::Extract(r.error()).Text();
    if (text != failed_) {
      failed_ = text;
      log_.printf("Quorbit can't be reached: %s", text);
    }
    return errUnreadable;
  }
  if (*r != port_) log_.printf("endpoint: port %d", *r);
  port_ = *r;
  okAt_ = readAt_;
  failed_.clear();
  return current();
}

bool Connection::backingOff() const {
  return port_ == 0 && readAt_ != WallTime{} && now_() - readAt_ < std::chrono::seconds(1);
}

Result<snapshot> Connection::gate(const Context& ctx) {
  if (!dead_.empty()) return errNotConnected;
  std::lock_guard<std::mutex> lock(mu_);
  if (port_ != 0 && now_() - okAt_ < maxAge_) return current();
  if (backingOff()) return errUnreadable;
  return readLocked(ctx);
}

Result<snapshot> Connection::refresh(const Context& ctx) {
  if (!dead_.empty()) return errNotConnected;
  std::lock_guard<std::mutex> lock(mu_);
  if (backingOff()) return errUnreadable;
  return readLocked(ctx);
}

Error Connection::gateAt(const Context& ctx, const snapshot& snap) {
  Result<snapshot> fresh = refresh(ctx);
  if (!fresh.ok()) return fresh.error();
  return fresh->port == snap.port ? Error() : errMoved;
}

}  // namespace qm::app
