/*
 * Keeps the one current session with the app. A client's initialize reply sets it, a renewal
 * replaces it under a lock, and either way the session left behind goes on a queue that a cleaner
 * task empties with DELETE requests. A renewal, or an initialize that finds the app on another
 * port, also raises a reset flag, so tool calls are answered with an expiry notice until one such
 * notice is committed. At shutdown the queue is closed, which ends the cleaner, and the current
 * session is deleted directly.
 */
#include "app/session.h"

#include <algorithm>
#include <map>

#include "app/carries_key.h"
#include "app/connection.h"
#include "base/format.h"
#include "base/json_text.h"
#include "relay/log.h"
#include "relay/server.h"

namespace qm::app {

const Error errNoRoute = Sentinel("no /mcp route");
const Error errRenewalFailed = Sentinel("renewal failed");
const Error errKeyRejected = Sentinel("key rejected");

namespace {

constexpr std::string_view kExpiryNotice =
    "The Quorbit session expired and a new one was started. Anything remembered from earlier calls is gone: "
    "re-read your targets, then call again. This call did not run.";

constexpr std::string_view kInitialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}";

// Why a session is not deleted, from gateAt's error: the app now listens
// elsewhere, or where it listens could not be found out.
const char* whereabouts(const Error& err) { return err.Is(errMoved) ? "has moved" : "can't be reached"; }

}  // namespace

// An exact match wins. Otherwise the last table entry that sorts below the asked version is taken,
// so the table must ascend for that to be the nearest one. An empty ask has nothing below it and
// gets the app's own version.
std::string chooseVersion(std::string_view asked, std::string_view app_version) {
  for (const char* v : kSupportedVersions) {
    if (asked == v) return v;
  }
  const char* below = nullptr;
  for (const char* v : kSupportedVersions) {
    if (std::string_view(v) < asked) below = v;
  }
  return below ? below : std::string(app_version);
}

Sessions::Sessions(relay::Outbox& out, relay::Admission& admission, Connection& conn, const Upstream& up)
    : out_(out), admission_(admission), conn_(conn), up_(up) {}

// An expired call gets an empty session, so it can't run against the new one by mistake. Methods
// other than tools/call are never held back.
Session Sessions::admit(const relay::Call& c, bool* expired) const {
  *expired = c.msg.method == "tools/call" && (resetPending_ || c.seq <= resetClearedSeq_);
  return *expired ? Session() : sess_;
}

relay::Reply Sessions::expiredReply(std::string_view id) {
  relay::Reply r = relay::toolErrorReply(id, kExpiryNotice);
  // The cut-off is taken as the notice is committed: a call the client
  // sends on reading it is admitted after this point.
  r.atCommit = [this] {
    // Of several notices waiting, the first committed clears the flag and later ones leave the
    // cut-off alone. If the last sequence number is 7 then, tool calls up to 7 still get the
    // notice and call 8 gets the session.
    if (resetPending_) {
      resetPending_ = false;
      resetClearedSeq_ = admission_.lastSeq();
    }
  };
  return r;
}

// Checks and re-encodes the whole result before touching any state, so every error return leaves
// the current session as it was.
Result<std::string> Sessions::adoptInitialize(const relay::Message& m, const Snapshot& snap, const Exchange& exch,
                                              std::string_view result) {
  auto members = json::Members(result);
  if (!members) return Error::New("result is not an object");
  std::optional<std::string> app_version = json::StringMember(result, "protocolVersion");
  if (!app_version || app_version->empty()) return Error::New("result has no protocolVersion");
  // Every later request carries it in a header: a version that cannot be
  // one would make each of them fail before it is sent.
  if (!headerCarries(*app_version)) return Error::New("result has a protocolVersion no header can carry");
  if (snap.tier != "full" && exch.sessionID.empty()) return Error::New("no session id on a curated tier");

  std::string asked;
  if (!m.params.empty()) asked = json::StringMember(m.params, "protocolVersion").value_or("");
  std::string chosen = chooseVersion(asked, *app_version);

  // Re-encoded with the members in byte order of their names; a repeated
  // name keeps its last value.
  std::map<std::string, std::string_view> sorted;
  for (auto& [name, value] : *members) sorted[name] = value;
  std::string out = "{";
  for (auto& [name, value] : sorted) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, name, false);
    out += ':';
    if (name == "protocolVersion") {
      json::AppendString(out, chosen, false);
    } else if (!json::AppendCompact(out, value)) {
      return Error::New("result member " + name + " is not valid JSON");
    }
  }
  out += '}';

  Session old = sess_;
  // The session keeps the app's own version for later request headers, while the client is told
  // the chosen one; the two may differ.
  sess_ = Session{exch.sessionID, *app_version, snap};
  initParams_ = m.params;
  admission_.setInitialized();
  // Sessions without an id count as none here: they neither raise the reset nor need deleting.
  if (!old.id.empty() && snap.port != old.snap.port) resetPending_ = true;
  if (!old.id.empty() && old.id != exch.sessionID) dropSession(old);
  return out;
}

// Callers that saw the same session expire queue on the lock. The first renews it; the rest find
// the id changed and return success without sending anything.
Task<Error> Sessions::renew(Context ctx, std::string old_id) {
  bool locked = co_await renewMu_.Lock(ctx.done());
  if (!locked) co_return ctx.Err();
  TaskLock renewing(renewMu_);
  int64_t n = ++renewals_;
  if (sess_.id != old_id) co_return Error();
  std::string params = initParams_;
  std::string body = "{\"id\":";
  json::AppendString(body, Format("quorbit-mcp-renew-%d", n), false);
  body += ",\"jsonrpc\":\"2.0\",\"method\":\"initialize\"";
  if (!params.empty()) {
    body += ",\"params\":";
    if (!json::AppendCompact(body, params)) co_return errRenewalFailed;
  }
  body += '}';
  // The id is quoted here because idKey is given raw JSON, as it is for the reply's id below.
  std::string sent_key = relay::idKey(Format("\"quorbit-mcp-renew-%d\"", n));

  Result<Snapshot> snap = co_await conn_.gate(ctx);
  if (!snap.ok()) co_return snap.error();
  Exchange ex = co_await up_.Do(ctx, "POST", "", "", *snap, &body);
  // Only a request that never left is tried again, once and with a fresh snapshot; after any other
  // failure the app may already have opened a session.
  if (ex.stage == Stage::unsent) {
    snap = co_await conn_.refresh(ctx);
    if (!snap.ok()) co_return snap.error();
    ex = co_await up_.Do(ctx, "POST", "", "", *snap, &body);
  }
  if (ex.stage != Stage::answered) co_return errRenewalFailed;

  Session fresh{ex.sessionID, "", *snap};
  int status = ex.status;
  // Whatever session the app opened is queued for deletion on failure; with no id that does
  // nothing. Status is captured by reference, so the log shows the latest exchange, or 0 if the
  // acknowledgement got no answer.
  auto fail = [&](const Error& err) {
    dropSession(fresh);
    out_.log().printf("session renewal failed: HTTP %d", status);
    return err;
  };
  if (ex.status == 404) co_return fail(errNoRoute);
  if (ex.status == 401) co_return fail(errKeyRejected);
  if (ex.status != 200 || ex.err || !ex.isJSON || ex.sessionID.empty()) co_return fail(errRenewalFailed);
  std::optional<RPCBody> rpc = parseRPC(ex.body);
  if (!rpc || !rpc->Error.empty() || relay::idKey(rpc->ID) != sent_key) co_return fail(errRenewalFailed);
  // A reply that repeats the key, or that can't be scanned for it, is refused.
  KeyScan scan = carriesKey(ex.body, snap->key);
  if (scan.found || !scan.readable) co_return fail(errRenewalFailed);
  std::optional<std::string> version = json::StringMember(rpc->Result, "protocolVersion");
  if (!version || version->empty() || !headerCarries(*version)) co_return fail(errRenewalFailed);
  fresh.version = *version;

  // The app may have moved since the snapshot was taken, so its place is checked again before the
  // new session id is sent there.
  if (Error moved = co_await conn_.gateAt(ctx, *snap)) co_return fail(moved);
  std::string note(kInitialized);
  Exchange ack = co_await up_.Do(ctx, "POST", fresh.id, fresh.version, *snap, &note);
  status = ack.stage == Stage::answered ? ack.status : 0;
  if (ack.stage != Stage::answered) co_return fail(errRenewalFailed);
  if (ack.status == 401) co_return fail(errKeyRejected);
  if (ack.status != 202) co_return fail(errRenewalFailed);

  // An initialize can be adopted during the waits above, as it doesn't take the renewal lock. Its
  // session then stays and the one made here is dropped.
  if (sess_.id != old_id) {
    dropSession(fresh);
  } else {
    sess_ = fresh;
    resetPending_ = true;
    out_.log().printf("session renewed");
  }
  co_return Error();
}

void Sessions::dropSession(const Session& s) {
  // Once the queue is closed, sessions are left alone rather than pushed.
  if (s.id.empty() || dropClosed_) return;
  Session copy = s;
  if (!drop_.TryPush(copy)) out_.log().printf("session cleanup queue full: left to expire");
}

void Sessions::closeDrop() {
  if (dropClosed_) return;
  dropClosed_ = true;
  drop_.Close();
}

Task<void> Sessions::cleaner() {
  // The loop ends when Pop yields nothing, and only then is dropDone_ fired. Each session gets its
  // own five seconds, covering both the check and the DELETE, so one slow app can't use up the
  // time of the next.
  while (std::optional<Session> s = co_await drop_.Pop()) {
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
    if (Error err = co_await conn_.gateAt(ctx, s->snap)) {
      out_.log().printf("session cleanup: its Quorbit %s; left to expire", whereabouts(err));
      continue;
    }
    (void)co_await up_.Do(ctx, "DELETE", s->id, s->version, s->snap, nullptr);
  }
  dropDone_.Fire();
}

// Sends the DELETE itself instead of queueing it, so it works after closeDrop and is bound by the
// caller's context. The DELETE's outcome is ignored.
Task<void> Sessions::endSession(Context ctx) {
  Session s = current();
  if (s.id.empty()) co_return;
  if (Error err = co_await conn_.gateAt(ctx, s.snap)) {
    out_.log().printf("shutdown: the session's Quorbit %s; left to expire", whereabouts(err));
    co_return;
  }
  (void)co_await up_.Do(ctx, "DELETE", s.id, s.version, s.snap, nullptr);
}

}  // namespace qm::app
