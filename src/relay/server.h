// The relay: one reader of standard input, a queue to four workers, one
// writer of standard output, the stdout watch and the shutdown, all tasks on
// one event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
// The most the writer writes from the loop itself: what standard output
// takes whole, without waiting, once it polls writable. Anything longer is
// written on the pool, where a write may wait for the client to read.
constexpr size_t kWriteNowLimit = platform::kAtomicPipeWrite;
constexpr size_t kReadBuffer = 64 * 1024;

// One admitted message. Everything here is touched on the relay's loop only.
struct Call {
  Message msg;
  std::string key;  // requests only: idKey of the id
  uint64_t seq = 0;
  Context ctx;
  bool canceled = false;   // the client cancelled the request
  bool committed = false;  // the writer took its reply for writing

  explicit Call(Context c) : ctx(std::move(c)) {}
  void cancel() const { ctx.Cancel(); }
};

class Server : public Outbox, public Admission, public std::enable_shared_from_this<Server> {
 public:
  // `o` must have its defaults applied and a handler.
  Server(Options o, std::shared_ptr<Logger> log);

  const Options& o() const { return o_; }
  Logger& log() override { return *log_; }
  const Context& runCtx() const { return run_ctx_; }
  const Signal& broken() const { return broken_; }

  bool notifyFor(const std::shared_ptr<Call>& c, std::string line) override;
  uint64_t lastSeq() const override { return seq_; }
  void setInitialized() override { initialized_ = true; }
  bool initialized() const { return initialized_; }

  // Puts a reply for the writer; gives up when the run ends or stdout broke.
  Task<void> send(std::optional<Reply> r);
  // Puts a request's reply; also gives up when the call's context ends.
  // True only when the writer's queue took it.
  Task<bool> sendFor(std::shared_ptr<Call> c, Reply r);
  void breakStdout() { broken_.Fire(); }
  // True once every reply queued before the call was written or dropped.
  Task<bool> flush(Context ctx);

  // Starts the reader, the workers, the writer and the stdout watch, and
  // runs until the relay has stopped; returns the exit status.
  Task<int> serve(Context signal_ctx);

 private:
  Task<void> reader();
  Task<void> dispatch(Message m);
  Task<void> enqueue(Message m);
  void forget(const std::shared_ptr<Call>& c);
  void cancelRequest(std::string_view params);
  Task<void> worker();
  // Runs one admitted call.
  Task<void> run(std::shared_ptr<Call> c);
  bool commit(Call& c, const std::function<void()>& at_commit);
  // Drops a queued call the run will not get to.
  void abandon(const std::shared_ptr<Call>& c);
  // Whether a notification about `c` may still be written.
  bool open(const Call& c) const;
  Task<void> writer();
  // Writes one item for standard output; false once standard output broke.
  Task<bool> writeOne(Reply r);
  Task<bool> writeText(std::shared_ptr<Reply> r);
  Task<void> watchStdout();
  Task<int> drain(Context signal_ctx, Context shutdown);
  Task<void> stopping(Context shutdown, std::shared_ptr<Signal> stopped);
  int64_t elapsedNanos() const;

  Options o_;
  std::shared_ptr<Logger> log_;
  LineReader lines_;
  std::string line_;
  std::shared_ptr<Handler> handler_;
  BoundedQueue<Reply> out_{kOutSize};
  BoundedQueue<std::shared_ptr<Call>> queue_{kQueueSize};
  Signal broken_;
  Signal input_ended_;
  Context run_ctx_;
  WaitCounter accepted_;
  int64_t abandoned_ = 0;  // queued calls dropped at shutdown
  WaitCounter workers_;
  // Writes of standard output under way on the pool: the only ones that
  // can hang, and so the only ones the stall watch times.
  WaitCounter poolWrites_;
  TimePoint epoch_;
  // Read by the watch; written by the writer, or by the pool thread that
  // writes for it.
  std::shared_ptr<std::atomic<int64_t>> progress_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unordered_map<std::string, std::shared_ptr<Call>> live_;
  uint64_t seq_ = 0;
  bool initialized_ = false;
};

// Runs the relay with `o` (defaults applied here) until the input ends, a
// signal cancels `ctx`, or standard output breaks; returns 0 or 1.
Task<int> Run(Context ctx, Options o);

}  // namespace qm::relay
