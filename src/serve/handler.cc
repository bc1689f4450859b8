/*
 * Relays client messages to the Quorbit app over HTTP and turns the outcome into a reply. start()
 * must run first, because it builds the upstream and session objects the other paths use. A
 * request is admitted, may be claimed by the local file tools, and otherwise obtains a port and
 * key snapshot from the gate before being posted in a loop that allows one resend and one session
 * renewal. A 200 then goes through relay(), which screens the body. Notifications and client
 * responses take a shorter path that ends in log lines, and stop() deletes sessions while the
 * shutdown has time.
 */
#include "serve/handler.h"

#include "app/carries_key.h"
#include "app/http_client.h"
#include "app/replies.h"
#include "base/format.h"
#include "filetools/tools.h"
#include "relay/log.h"
#include "relay/server.h"

namespace qm::serve {

using app::errKeyRejected;
using app::errNoRoute;
using app::errNotConnected;
using app::errUnreadable;
using app::Exchange;
using app::KeyScan;
using app::parseRPC;
using app::redact;
using app::restMessage;
using app::RPCBody;
using app::Session;
using app::Sessions;
using app::Snapshot;
using app::Stage;

namespace {

constexpr std::string_view kNoAnswer = "Quorbit did not answer this request.";
constexpr std::string_view kUnconfirmedCall =
    "Quorbit did not confirm the outcome of this call. It may or may not have been applied: check before retrying.";
constexpr std::string_view kKeyRejected =
    "Quorbit no longer accepts this key: reconnect in Quorbit and give the app the new key";
constexpr std::string_view kForbidden =
    "This connection's key does not allow that. Change its access in Quorbit \xE2\x96\xB8 Settings \xE2\x96\xB8 AI "
    "apps.";
constexpr std::string_view kTooOld = "This Quorbit is too old for this connection. Update Quorbit.";
constexpr std::string_view kBusy = "Quorbit is busy with other calls from this connection. Try again in a moment.";
constexpr std::string_view kWithheld = "Quorbit's reply contained this connection's key and was withheld.";
// Unlike kUnconfirmedCall this can promise that the call did not run: renewal starts either before
// the POST or after a 404.
constexpr std::string_view kNotRenewed =
    "The Quorbit session expired and could not be renewed. This call did not run. Try again.";

bool IsCall(const relay::Message& m) { return m.method == "tools/call"; }

// A tool error for a tool call, otherwise a JSON-RPC error with `code`.
relay::Reply CallAware(const relay::Message& m, int code, std::string_view text) {
  // A tool error travels as a result with isError set, so `code` is dropped for tool calls.
  return IsCall(m) ? relay::toolErrorReply(m.id, text) : relay::errorReply(m.id, code, text);
}

}  // namespace

relay::Reply unconfirmed(const relay::Message& m) {
  return IsCall(m) ? relay::toolErrorReply(m.id, kUnconfirmedCall) : relay::errorReply(m.id, -32603, kNoAnswer);
}

RequestHandler::RequestHandler(app::Settings settings, std::shared_ptr<app::Connection> conn,
                               std::shared_ptr<filetools::Folder> folder,
                               std::function<void(const relay::Call&)> afterAdmit)
    : settings_(std::move(settings)),
      conn_(std::move(conn)),
      folder_(std::move(folder)),
      afterAdmit_(std::move(afterAdmit)) {}

bool RequestHandler::connected() const { return conn_->dead().empty(); }

relay::Reply RequestHandler::notConnected(std::string_view id) { return app::notConnected(*conn_, id); }

namespace {

// The shared_ptr is taken by value so that the coroutine frame keeps the handler, and with it
// sessions_, alive while the cleaner runs.
Task<void> Clean(std::shared_ptr<RequestHandler> self) { co_await self->sessions().cleaner(); }

}  // namespace

// The handler must already be owned by a shared_ptr, or shared_from_this() throws. up_ is made
// before sessions_, which is handed a reference to it.
void RequestHandler::start(relay::Outbox& out, relay::Admission& admission) {
  out_ = &out;
  std::shared_ptr<app::HTTPClient> client = settings_.httpClient ? settings_.httpClient : app::newHTTPClient();
  up_ = std::make_unique<app::Upstream>(client, settings_.ExchangeTimeout, settings_.ErrorBodyWait);
  sessions_ = std::make_unique<app::Sessions>(out, admission, *conn_, *up_);
  Spawn(Clean(shared_from_this()));

  if (folder_) {
    Result<std::shared_ptr<filetools::LocalTools>> made =
        filetools::LocalTools::New(out, conn_, folder_, client, settings_);
    // A failure here does not stop the relay: local_ stays null, and tool calls go to the app like
    // other requests.
    if (!made.ok()) {
      out.log().printf("file tools are off: %v", made.error());
    } else {
      local_ = *made;
      out.log().printf("file tools: folder %s", folder_->Path());
    }
  }
}

void RequestHandler::unsent(const app::Exchange& ex, const app::Snapshot& snap) {
  if (ex.err.Is(app::errForeignListener)) {
    out_->log().printf("port %d: its listener belongs to another user; nothing was sent", snap.port);
  }
}

// True means transfers were still running after the close, so the caller may have something to
// wait for.
bool RequestHandler::closeTransfers() {
  if (!local_) return false;
  local_->close();
  return local_->running() > 0;
}

bool RequestHandler::droppedCalls() { return local_ && local_->dropped(); }

Task<std::optional<relay::Reply>> RequestHandler::handle(std::shared_ptr<relay::Call> c) {
  const relay::Message& m = c->msg;
  bool expired = false;
  // Admission comes before the file tools get their turn, so a call caught by an expired session
  // gets the notice even if it names a local tool.
  Session sess = sessions_->admit(*c, &expired);
  if (expired) co_return sessions_->expiredReply(m.id);
  if (afterAdmit_) afterAdmit_(*c);
  bool initialize = m.method == "initialize";
  // An initialize opens a new session, so it is sent without the old id. The empty id also keeps
  // it out of both sessionGone() branches below.
  if (initialize) sess = Session();
  if (local_ && IsCall(m)) {
    filetools::LocalTools::Claim claim = local_->claims(m.params);
    if (claim.claimed) co_return co_await local_->call(c, claim.name, claim.members);
  }

  app::Connection& conn = *conn_;
  Result<Snapshot> gated = co_await conn.gate(c->ctx);
  if (!gated.ok()) co_return app::notConnected(conn, m.id);
  Snapshot snap = *gated;
  // Each flag is set at most once, which bounds the loop. The longest run is three POSTs: one
  // unsent, one after the refresh that gets a 404, and one in the renewed session.
  bool renewed = false, retried = false;
  for (;;) {
    // A session belongs to the port it was opened on. If the app has moved, for instance after the
    // refresh below, posting the old id is pointless and renewal starts at once.
    if (!sess.id.empty() && sess.snap.port != snap.port) {
      if (auto r = co_await sessionGone(*c, sess, snap, renewed)) co_return r;
      continue;
    }
    app::ReplyCheck check(snap.key);
    Exchange ex = co_await up_->Do(c->ctx, "POST", sess.id, sess.version, snap, &m.raw, &check);
    // A cancelled initialize still goes on, so that relay() can adopt the session the app may have
    // opened or have it deleted.
    if (c->canceled && !initialize) co_return std::nullopt;
    // Nothing reached the app, so sending again cannot apply a call twice. The refresh matters
    // because a restarted app may listen on another port.
    if (ex.stage == Stage::unsent) {
      if (retried) {
        unsent(ex, snap);
        co_return app::notConnected(conn, m.id);
      }
      Result<Snapshot> fresh = co_await conn.refresh(c->ctx);
      if (!fresh.ok()) {
        unsent(ex, snap);
        co_return app::notConnected(conn, m.id);
      }
      retried = true;
      snap = *fresh;
      continue;
    }
    // No resend here: the app may already have acted on the request.
    if (ex.stage == Stage::unanswered) {
      // Only a request that may have reached the app is missing a reply.
      if (ex.connected) out_->log().printf("%s: no reply from Quorbit", m.method);
      co_return unconfirmed(m);
    }
    int status = ex.status;
    if (status == 200) co_return relay(*c, snap, ex, check);
    if (status == 401) co_return relay::errorReply(m.id, -32001, kKeyRejected);
    if (status == 403) co_return CallAware(m, -32001, kForbidden);
    if (status == 404) {
      // With no session id sent, a 404 cannot mean a lost session, so the endpoint itself is taken
      // to be absent.
      if (sess.id.empty()) co_return relay::errorReply(m.id, -32601, kTooOld);
      if (auto r = co_await sessionGone(*c, sess, snap, renewed)) co_return r;
      continue;
    }
    if (status == 400 || status == 408 || status == 413) {
      // Only a 400 may pass on the app's own JSON-RPC code: a body with code -32099 yields -32099
      // under 400, but -32600 under 408.
      if (status == 400) {
        std::optional<RPCBody> rpc = parseRPC(ex.body);
        if (rpc && !rpc->Error.empty()) {
          co_return relay::errorReply(m.id, rpc->code, redact(rpc->message, snap.key));
        }
      }
      if (std::optional<std::string> msg = restMessage(ex.body)) {
        co_return relay::errorReply(m.id, -32600, redact(*msg, snap.key));
      }
      co_return relay::errorReply(m.id, -32600, Format("Quorbit refused the request (HTTP %d).", status));
    }
    if (status == 429) co_return CallAware(m, -32603, kBusy);
    // Whatever is left below 500 lands here, such as a 202, which carries no result. The outcome
    // is unknown, so it is reported as unconfirmed.
    if (status < 500) {
      out_->log().printf("%s: unexpected HTTP %d", m.method, status);
      co_return unconfirmed(m);
    }
    out_->log().printf("%s: HTTP %d", m.method, status);
    std::string text = Format("Quorbit failed to handle this (HTTP %d).", status);
    if (std::optional<std::string> msg = restMessage(ex.body)) {
      text = Format("Quorbit failed to handle this (HTTP %d): %s", status, redact(*msg, snap.key));
    }
    co_return CallAware(m, -32603, text);
  }
}

Task<std::optional<relay::Reply>> RequestHandler::sessionGone(const relay::Call& c, Session& sess, Snapshot& snap,
                                                              bool& renewed) {
  const relay::Message& m = c.msg;
  // The session was already renewed once for this request; giving up here keeps handle() from
  // looping.
  if (renewed) co_return relay::errorReply(m.id, -32603, kNoAnswer);
  if (Error err = co_await sessions_->renew(c.ctx, sess.id)) co_return renewFailed(c, err);
  // The renewal succeeded, but a tool call is not resent in the new session: the client is told of
  // the expiry and decides itself.
  if (IsCall(m)) co_return sessions_->expiredReply(m.id);
  renewed = true;
  sess = sessions_->current();
  // The snapshot is taken again because the port may have changed while the renewal was awaited.
  Result<Snapshot> gated = co_await conn_->gate(c.ctx);
  if (!gated.ok()) co_return app::notConnected(*conn_, m.id);
  snap = *gated;
  // Empty means "send again" here, whereas an empty result from handle() means that no reply is
  // due.
  co_return std::nullopt;
}

relay::Reply RequestHandler::renewFailed(const relay::Call& c, const Error& err) {
  const relay::Message& m = c.msg;
  if (err.Is(errNotConnected) || err.Is(errUnreadable)) return app::notConnected(*conn_, m.id);
  if (err.Is(errKeyRejected)) return relay::errorReply(m.id, -32001, kKeyRejected);
  if (err.Is(errNoRoute)) return relay::errorReply(m.id, -32601, kTooOld);
  if (IsCall(m)) return relay::toolErrorReply(m.id, kNotRenewed);
  return relay::errorReply(m.id, -32603, kNoAnswer);
}

relay::Reply RequestHandler::relay(const relay::Call& c, const Snapshot& snap, Exchange& ex, app::ReplyCheck& check) {
  const relay::Message& m = c.msg;
  bool initialize = m.method == "initialize";
  bool adopted = false;
  // An app-side session that nobody will use is deleted again.
  struct DropUnadopted {
    Sessions& sessions;
    // Held by reference so that the destructor sees the values at return time: `adopted` is still
    // false when the guard is built.
    const bool& initialize;
    const bool& adopted;
    const std::string id;
    const Snapshot snap;
    ~DropUnadopted() {
      if (initialize && !id.empty() && !adopted) sessions.dropSession(Session{id, "", snap});
    }
  } guard{*sessions_, initialize, adopted, ex.sessionID, snap};

  if (ex.err || !ex.isJSON) {
    out_->log().printf("%s: unreadable reply", m.method);
    return unconfirmed(m);
  }
  // The reply was checked and screened as it arrived.
  app::ReplyCheck::Verdict verdict = check.Finish(ex.body);
  const KeyScan& scan = verdict.scan;
  std::optional<RPCBody> rpc;  // views into ex.body
  if (verdict.object) rpc = parseRPC(ex.body, verdict.members);
  // This test comes before scan.found, so a key hit is reported as withheld only when the scan
  // also calls the body readable.
  if (!scan.readable) {
    out_->log().printf("%s: unreadable reply", m.method);
    return unconfirmed(m);
  }
  if (scan.found) {
    out_->log().printf("%s: the reply contained the connection's key and was withheld", m.method);
    return CallAware(m, -32603, kWithheld);
  }
  std::string key = rpc ? relay::idKey(rpc->ID) : std::string();
  // The id must match in type as well as value: a reply with id "7" does not answer request 7.
  if (!rpc || key.empty() || key != c.key) {
    out_->log().printf("%s: reply is not this request's", m.method);
    return unconfirmed(m);
  }
  // No redaction is needed on the app's error, since a body in which the key was found has already
  // been turned away.
  if (!rpc->Error.empty()) {
    Result<relay::Reply> r = relay::encode(relay::WireReply{m.id, "", rpc->Error});
    return r.ok() ? std::move(r).value() : unconfirmed(m);
  }
  std::string_view result = rpc->Result;
  std::string adopted_result;
  if (initialize) {
    Result<std::string> adoption = sessions_->adoptInitialize(m, snap, ex, result);
    if (!adoption.ok()) {
      out_->log().printf("initialize: %v", adoption.error());
      return relay::errorReply(m.id, -32603, kNoAnswer);
    }
    // Set only after adoption succeeds; on the failure path above, the guard deletes the session
    // the app opened.
    adopted = true;
    adopted_result = std::move(adoption).value();
    result = adopted_result;
  }
  std::string extended;
  if (local_ && m.method == "tools/list") {
    extended = local_->extend(m.params, result);
    result = extended;
  }
  // The app's own reply becomes the line where it can: a large result is
  // then neither copied nor held twice, nor read again when the check saw
  // no white space in it.
  bool compact = false;
  for (const json::MemberAt& member : verdict.members) {
    // The result is recognised by its address inside ex.body, so this must run before the body is
    // moved.
    if (ex.body.data() + member.valueAt == rpc->Result.data()) compact = member.compact;
  }
  // Equal addresses mean that neither adoption nor the tool list extension replaced the result.
  // Otherwise it lives in a local string and has to be encoded into a new line.
  Result<relay::Reply> r = result.data() == rpc->Result.data()
                               ? relay::encodeResult(std::move(ex.body), m.id, result, compact)
                               : relay::encode(relay::WireReply{m.id, result, ""});
  std::string().swap(ex.body);  // the line holds all that is needed now
  return r.ok() ? std::move(r).value() : unconfirmed(m);
}

Task<void> RequestHandler::forwardQuiet(std::shared_ptr<relay::Call> c) {
  const relay::Message& m = c->msg;
  const char* what = m.kind == relay::Kind::kindResponse ? "client response" : "notification";
  app::Connection& conn = *conn_;
  Result<Snapshot> snap = co_await conn.gate(c->ctx);
  if (!snap.ok()) {
    out_->log().printf("%s not delivered: Quorbit can't be reached", what);
    co_return;
  }
  Session sess = sessions_->current();
  std::optional<Exchange> ex;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Checked on both attempts, since the refresh may bring a new port. The message is given up
    // rather than moved to another session, and no renewal is started.
    if (!sess.id.empty() && sess.snap.port != snap->port) {
      out_->log().printf("%s not delivered: its session is on a port Quorbit has left", what);
      co_return;
    }
    ex = co_await up_->Do(c->ctx, "POST", sess.id, sess.version, *snap, &m.raw);
    // Anything but unsent ends the loop, so a message that may have arrived is not delivered
    // twice.
    if (ex->stage != Stage::unsent) break;
    if (attempt == 1) {
      unsent(*ex, *snap);
      break;
    }
    Result<Snapshot> fresh = co_await conn.refresh(c->ctx);
    if (!fresh.ok()) {
      unsent(*ex, *snap);
      co_return;
    }
    snap = fresh;
  }
  if (ex->stage == Stage::answered) {
    if (ex->status >= 300) out_->log().printf("%s refused: HTTP %d", what, ex->status);
  } else {
    out_->log().printf("%s not delivered", what);
  }
}

Task<void> RequestHandler::stop(Context shutdown) {
  // Replaced sessions are cleaned up first. If the shutdown context ends before that is done, the
  // current session is left undeleted.
  sessions_->closeDrop();
  size_t first = co_await Select(On(sessions_->dropDone()), On(shutdown.done()));
  if (first != 0) co_return;
  co_await sessions_->endSession(shutdown);
}

}  // namespace qm::serve
