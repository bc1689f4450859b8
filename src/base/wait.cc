#include "base/wait.h"

#include <algorithm>

namespace qm {

Waitable::~Waitable() {
  MutexLock lock(&list_mu_);
  for (Waiter* w : waiters_) w->Gone(this);
}

void Waitable::Attach(Waiter* w) const {
  MutexLock lock(&list_mu_);
  waiters_.push_back(w);
}

void Waitable::Detach(Waiter* w) const {
  MutexLock lock(&list_mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void Waitable::WakeWaiters() const {
  // Waking under list_mu_ keeps a waiter alive while it is woken: Detach
  // cannot return while this loop still holds a pointer to it.
  MutexLock lock(&list_mu_);
  for (Waiter* w : waiters_) w->Wake();
}

void Waitable::WakeOne() const {
  MutexLock lock(&list_mu_);
  for (Waiter* w : waiters_) {
    if (w->WakeIfIdle()) return;
  }
}

namespace detail {
namespace {

// One waiting Select: attached to every case's source until a case fires,
// then completed from its loop. Kept by the loop meanwhile, so a loop torn
// down with it still waiting destroys the task behind it.
class SelectOp final : public PendingOp, public Waiter, public std::enable_shared_from_this<SelectOp> {
 public:
  SelectOp(Loop& loop, std::vector<WaitCase> cases) : loop_(loop), cases_(std::move(cases)) {}

  void Start(std::unique_ptr<Completion> c) {
    completion_ = std::move(c);
    loop_.Keep(shared_from_this());
    for (const WaitCase& c : cases_) c.source->Attach(this);
    // A case may have become ready between the caller's look and the
    // attaching, on another thread. The task is suspending right now and
    // may not be resumed from in here: a case that fired is completed from
    // the loop.
    for (size_t i = 0; i < cases_.size(); ++i) {
      if (!cases_[i].attempt()) continue;
      fired_ = true;
      DetachAll();
      std::weak_ptr<SelectOp> weak = weak_from_this();
      loop_.Post([weak, i] {
        if (std::shared_ptr<SelectOp> self = weak.lock()) self->Complete(i);
      });
      return;
    }
  }

  void Wake() override { WakeIfIdle(); }

  bool WakeIfIdle() override {
    if (posted_.exchange(true, std::memory_order_acq_rel)) return false;
    std::weak_ptr<SelectOp> weak = weak_from_this();
    loop_.Post([weak] {
      if (std::shared_ptr<SelectOp> self = weak.lock()) {
        self->posted_.store(false, std::memory_order_release);
        self->Check();
      }
    });
    return true;
  }

  void Gone(const Waitable* w) override {
    for (WaitCase& c : cases_) {
      if (c.source == w) c.source = nullptr;
    }
  }

  void Abandon() override {
    DetachAll();
    std::unique_ptr<Completion> c = std::move(completion_);
    c.reset();  // destroys the waiting task
  }

 private:
  // The caller holds a reference: finishing drops the loop's.
  void Check() {
    if (!completion_ || fired_) return;
    for (size_t i = 0; i < cases_.size(); ++i) {
      if (!cases_[i].attempt()) continue;
      DetachAll();
      Complete(i);
      return;
    }
  }

  void Complete(size_t i) {
    fired_ = true;
    std::unique_ptr<Completion> c = std::move(completion_);
    if (!c) return;
    loop_.Forget(this);
    c->Call(i);
  }

  void DetachAll() {
    for (const WaitCase& c : cases_) {
      if (c.source) c.source->Detach(this);
    }
  }

  Loop& loop_;
  std::vector<WaitCase> cases_;
  std::unique_ptr<Completion> completion_;
  std::atomic<bool> posted_{false};
  bool fired_ = false;  // a case fired; its completion may still be on its way
};

}  // namespace

void StartSelect(std::vector<WaitCase> cases, std::unique_ptr<Completion> c) {
  auto op = std::make_shared<SelectOp>(Loop::Here(), std::move(cases));
  op->Start(std::move(c));
}

}  // namespace detail

Task<size_t> Select(std::vector<WaitCase> cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].attempt()) co_return i;
  }
  co_return co_await detail::AsyncSelect(std::move(cases), asio::use_awaitable);
}

bool Signal::Fire() {
  bool was = fired_.exchange(true, std::memory_order_acq_rel);
  if (!was) WakeWaiters();
  return !was;
}

Task<void> Signal::Wait() const { co_await Select(On(*this)); }

struct OnFire::State : Waiter, std::enable_shared_from_this<State> {
  State(const Signal& s, std::function<void()> f, Loop& l) : signal(&s), fn(std::move(f)), loop(l) {}
  const Signal* signal;
  std::function<void()> fn;
  Loop& loop;
  std::atomic<bool> posted{false};
  bool ran = false;

  void Wake() override {
    if (posted.exchange(true, std::memory_order_acq_rel)) return;
    std::weak_ptr<State> weak = weak_from_this();
    loop.Post([weak] {
      if (std::shared_ptr<State> self = weak.lock()) self->Run();
    });
  }
  void Gone(const Waitable*) override { signal = nullptr; }
  void Run() {
    if (ran || !signal || !signal->Fired()) {
      posted.store(false, std::memory_order_release);
      return;
    }
    ran = true;
    signal->Detach(this);
    signal = nullptr;
    std::function<void()> f = std::move(fn);
    f();
  }
};

OnFire::OnFire(const Signal& s, std::function<void()> fn)
    : s_(std::make_shared<State>(s, std::move(fn), Loop::Here())) {
  s.Attach(s_.get());
  if (s.Fired()) s_->Wake();
}

OnFire::~OnFire() {
  if (s_->signal) s_->signal->Detach(s_.get());
  s_->signal = nullptr;
}

}  // namespace qm
