// The relay: one reader of standard input, a queue to four workers, one
// writer of standard output, the stdout watch and the shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/platform/stdio_ready.h"
#include "base/queue.h"
#include "base/wait.h"
#include "relay/frame.h"
#include "relay/log.h"
#include "relay/options.h"

namespace qm::relay {

constexpr int kWorkers = 4;
constexpr size_t kQueueSize = 32;
constexpr size_t kOutSize = 32;
constexpr size_t kWritePiece = 65536;
// The most a worker writes itself: what standard output takes whole once it
// polls writable.
constexpr size_t kWriteNowLimit = platform::kAtomicPipeWrite;
constexpr size_t kReadBuffer = 64 * 1024;
// How long the reader may be held up by a call it runs itself before it
// passes the reading of standard input on to an idle worker.
constexpr Duration kReadHandOver = std::chrono::milliseconds(1);

// One admitted message.
struct Call {
  Message msg;
  std::string key;  // requests only: idKey of the id
  uint64_t seq = 0;
  Context ctx;
  std::atomic<bool> canceled{false};
  bool committed = false;  // guarded by Server::mu

  explicit Call(Context c) : ctx(std::move(c)) {}
  void cancel() const { ctx.Cancel(); }
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `o` must have its defaults applied and a handler.
  Server(Options o, std::shared_ptr<Logger> log);

  const Options& o() const { return o_; }
  Logger& log() { return *log_; }
  const Context& runCtx() const { return run_ctx_; }
  const Signal& broken() const { return broken_; }

  // Puts a reply for the writer; gives up when the run ends or stdout broke.
  void send(std::optional<Reply> r);
  // Puts a request's reply; also gives up when the call's context ends.
  // True only when the writer's queue took it.
  bool sendFor(const std::shared_ptr<Call>& c, Reply r);
  // Puts a notification about the running request `c` (its progress) for
  // the writer only when there is room at once, never waiting. The writer
  // drops it once the call's reply is committed, the call has ended or the
  // relay stops. True when it was queued.
  bool notifyFor(const std::shared_ptr<Call>& c, std::string line);
  void breakStdout() { broken_.Fire(); }
  // True once every reply queued before the call was written or dropped.
  bool flush(const Context& ctx);

  // Guards live, seq, initialized and every call's committed flag.
  std::mutex mu;
  bool initialized = false;  // guarded by mu
  // The last sequence number given out; mu must be held.
  uint64_t seqLocked() const { return seq_; }

  // Starts the reader, the workers, the writer and the stdout watch, and
  // runs until the relay has stopped; returns the exit status.
  int serve(const Context& signal_ctx);

 private:
  // Runs one of the threads that read standard input and run calls.
  void member(bool reading);
  // Reads and admits messages while this thread holds the reading role.
  // Returns a call for the thread to run itself, or nothing once the input
  // has ended.
  std::shared_ptr<Call> read();
  // Admits `m`; returns the call when the reader may run it itself
  // (`may_keep`, and no other call is queued or running).
  std::shared_ptr<Call> dispatch(Message m, bool may_keep);
  std::shared_ptr<Call> enqueue(Message m, bool may_keep);
  // Runs `c` on the reading thread; false when the reading role was passed
  // on meanwhile.
  bool runKept(const std::shared_ptr<Call>& c);
  void forget(const std::shared_ptr<Call>& c);
  void cancelRequest(std::string_view params);
  // Runs one admitted call on the calling thread.
  void run(const std::shared_ptr<Call>& c);
  bool commit(Call& c, const std::function<void()>& at_commit);
  // Drops a queued call the run will not get to.
  void abandon(const std::shared_ptr<Call>& c);
  // Whether a notification about `c` may still be written.
  bool open(const Call& c);
  void writer();
  bool writeNow(const std::shared_ptr<Call>& c, Reply& r);
  bool writeOne(Reply& r);
  void watchStdout();
  int drain(const Context& signal_ctx, const Context& shutdown);
  int64_t elapsedNanos() const;

  Options o_;
  std::shared_ptr<Logger> log_;
  // Used only by the thread that holds the reading role; the role passes
  // through queue_ (as an empty call), which orders the hand-over.
  LineReader lines_;
  std::string line_;
  std::shared_ptr<Handler> handler_;
  BoundedQueue<Reply> out_{kOutSize};
  // Held while a reply is written, by the writer or by a worker writing its
  // own (writeNow).
  std::mutex write_mu_;
  // Items put for the writer that it has not finished with. A worker writes
  // its own reply only while there are none, so no line overtakes one that
  // was handed over before it.
  std::atomic<int64_t> unwritten_{0};
  BoundedQueue<std::shared_ptr<Call>> queue_{kQueueSize};
  Signal broken_;
  Signal input_ended_;
  Context run_ctx_;
  WaitCounter accepted_;
  std::atomic<int64_t> abandoned_{0};  // queued calls dropped at shutdown
  // Threads that run calls and do not hold the reading role.
  WaitCounter workers_;
  TimePoint epoch_;
  std::atomic<int64_t> progress_{0};
  std::unordered_map<std::string, std::shared_ptr<Call>> live_;  // guarded by mu
  uint64_t seq_ = 0;                                              // guarded by mu
};

// Runs the relay with `o` (defaults applied here) until the input ends, a
// signal cancels `ctx`, or standard output breaks; returns 0 or 1.
int Run(const Context& ctx, Options o);

}  // namespace qm::relay
