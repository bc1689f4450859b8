#include "relay/log.h"

#include <thread>

#include "base/utf8.h"

namespace qm::relay {

struct Logger::State {
  explicit State(std::shared_ptr<ByteWriter> w) : out(std::move(w)), ch(kLogQueue) {}
  std::shared_ptr<ByteWriter> out;
  BoundedQueue<std::string> ch;
  Signal done;
  std::atomic<int64_t> dropped{0};
  std::shared_mutex mu;
  bool closed = false;
};


Logger::Logger(std::shared_ptr<ByteWriter> out) : s_(std::make_shared<State>(std::move(out))) {
  std::shared_ptr<State> s = s_;
  std::thread([s] {
    while (std::optional<std::string> text = s->ch.Pop({})) {
      if (s->out && s->out->Write(text->data(), text->size())) s->dropped.fetch_add(1);
    }
    int64_t lost = s->dropped.load();
    if (lost > 0 && s->out) {
      std::string last = "quorbit-mcp: " + std::to_string(lost) + " log lines were dropped\n";
      (void)s->out->Write(last.data(), last.size());
    }
    s->done.Fire();
  }).detach();
}

Logger::~Logger() {
  // A log that was never closed still lets its thread finish.
  std::unique_lock<std::shared_mutex> lock(s_->mu);
  if (!s_->closed) {
    s_->closed = true;
    s_->ch.Close();
  }
}

void Logger::line(std::string_view message) {
  std::string text = "quorbit-mcp: ";
  text += cleanLine(message);
  text += '\n';
  std::shared_lock<std::shared_mutex> lock(s_->mu);
  if (s_->closed) return;
  if (!s_->ch.TryPush(text)) s_->dropped.fetch_add(1);
}

void Logger::close(const Context& ctx) {
  {
    std::unique_lock<std::shared_mutex> lock(s_->mu);
    if (!s_->closed) {
      s_->closed = true;
      s_->ch.Close();
    }
  }
  Select({On(s_->done), On(ctx.done())});
}

int64_t Logger::dropped() const { return s_->dropped.load(); }

std::string cleanLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size();) {
    char32_t r;
    size_t n = utf8::Decode(message, i, &r);
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      out.push_back(' ');
    } else if (r == utf8::kReplacement && n == 1) {
      utf8::Append(out, r);
    } else {
      out.append(message.substr(i, n));
    }
    i += n;
  }
  if (out.size() > kLogMessageLimit) {
    out = std::string(utf8::CutToBoundary(std::string_view(out).substr(0, kLogMessageLimit)));
  }
  return out;
}

}  // namespace qm::relay
