// The cost of asking who owns the other end of a loopback connection, which
// the relay does once per exchange before its first byte: the whole lookup
// and, on Linux, each of its two ways, with a given number of other
// connections open on the system (the exact sock_diag lookup should not
// care; the /proc/net tables list them all). For scale: a loopback
// connection made, accepted and closed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/platform/folder.h"
#include "base/platform/peer.h"
#include "base/platform/peer_internal.h"

namespace {

using qm::platform::UniqueFd;

struct Loopback {
  UniqueFd listener;
  sockaddr_in addr{};
  std::vector<UniqueFd> ends;  // the clients and their accepted sockets
  std::string error;

  Loopback() {
    listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener.get(), 128) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      error = "cannot listen on 127.0.0.1";
    }
  }
  // A new connection, accepted; its client end (or -1).
  int Connect() {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid() || ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) return -1;
    int fd = client.get();
    ends.push_back(std::move(client));
    ends.push_back(std::move(accepted));
    return fd;
  }
};

// The connection asked about, after `others` more.
template <class Lookup>
void Run(benchmark::State& state, Lookup lookup) {
  Loopback lo;
  int fd = -1;
  for (int64_t k = 0; lo.error.empty() && k <= state.range(0); ++k) {
    fd = lo.Connect();
    if (fd < 0) lo.error = "cannot connect to 127.0.0.1";
  }
  if (!lo.error.empty()) {
    state.SkipWithError(lo.error.c_str());
    return;
  }
  for (auto _ : state) {
    qm::Result<uid_t> uid = lookup(fd);
    if (!uid.ok() || *uid != ::geteuid()) {
      state.SkipWithError(uid.ok() ? "another uid" : uid.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(uid);
  }
}

void BM_LoopbackPeerUid(benchmark::State& state) { Run(state, qm::platform::LoopbackPeerUid); }
BENCHMARK(BM_LoopbackPeerUid)->Arg(0)->Arg(300);

// The two ways of the Linux lookup (elsewhere they fail, and are skipped).
qm::Result<uid_t> ByDiag(int fd) { return qm::platform::peer::DiagLookup(*qm::platform::peer::ConnectionOf(fd)); }
qm::Result<uid_t> ByProc(int fd) { return qm::platform::peer::ProcLookup(*qm::platform::peer::ConnectionOf(fd)); }

void BM_PeerBySockDiag(benchmark::State& state) { Run(state, ByDiag); }
BENCHMARK(BM_PeerBySockDiag)->Arg(0)->Arg(300);

void BM_PeerByProcTables(benchmark::State& state) { Run(state, ByProc); }
BENCHMARK(BM_PeerByProcTables)->Arg(0)->Arg(300);

// For scale: what making the connection itself costs.
void BM_LoopbackConnectAcceptClose(benchmark::State& state) {
  Loopback lo;
  if (!lo.error.empty()) {
    state.SkipWithError(lo.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (lo.Connect() < 0) {
      state.SkipWithError("cannot connect to 127.0.0.1");
      break;
    }
    lo.ends.clear();
  }
}
BENCHMARK(BM_LoopbackConnectAcceptClose);

}  // namespace
