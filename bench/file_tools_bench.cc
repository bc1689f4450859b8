// The file tools through the built `quorbit-mcp serve --tier full`: a 1 GiB
// download from the test app into the files folder, and a 1 GiB upload from
// it, each with the child's peak resident memory. The files folder lies on
// tmpfs (/dev/shm) when there is one, so the disk does not set the pace.
//
//   BM_FileDownload1GiB  MiB/s from the first request to the reply, peak_MiB
//   BM_FileUpload1GiB    the same for an upload, checked against the app's
//                        hash of what it received
//
// Run with `make bench` (or build/qm_bench --benchmark_filter=File).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "relay_process.h"
#include "testapp/pattern.h"
#include "testapp/test_app.h"

namespace {

using namespace std::chrono_literals;
using qm::bench::Clock;
using qm::bench::PrivateHome;
using qm::bench::RelayProcess;
using qm::testapp::StoredFile;
using qm::testapp::TestApp;

// Moves 2^30 bytes per tool call between an in-process test app and a child relay. Rig starts the
// app, lays out the folders, starts the child and completes the initialize exchange; each
// benchmark then sends one call at a time, times it with its own clock and checks the outcome
// before counting it. The child's peak memory is read after the loop, while the rig still exists,
// and Report turns the totals into counters.
constexpr uint64_t kSize = uint64_t{1} << 30;

// Returns an empty string when no folder could be made, which Rig reports as an error. mkdtemp
// writes the final name over the X's in place, so it needs the string's mutable buffer.
std::string FastFolder() {
  std::error_code ec;
  std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/qm-files-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "";
  return tmpl;
}

// A failed step sets error and returns, which can leave relay null, so callers must test error
// before using Call.
struct Rig {
  TestApp app;
  std::unique_ptr<PrivateHome> home;
  std::unique_ptr<RelayProcess> relay;
  std::string files;
  std::string error;

  Rig() {
    // Start returns an error, so a true value means failure. It has to come first because the home
    // folder needs the app's port.
    if (app.Start()) {
      error = "the test app did not start";
      return;
    }
    files = FastFolder();
    home = std::make_unique<PrivateHome>(app.port());
    if (files.empty() || !home->ok()) {
      error = "no private folders";
      return;
    }
    relay = std::make_unique<RelayProcess>(home->path(), app.key(),
                                           std::vector<std::string>{"serve", "--tier", "full", "--files-dir", files});
    if (!relay->running() ||
        !relay->Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")) {
      error = "the relay did not start";
      return;
    }
    std::optional<std::string_view> line = relay->ReadLine(10s);
    if (!line || line->find("\"result\"") == std::string_view::npos) error = "initialize failed: " + relay->Log();
  }
  ~Rig() {
    // Members are destroyed only after this body, so the relay is dropped by hand before the
    // folder it serves is deleted.
    relay.reset();
    std::error_code ec;
    if (!files.empty()) std::filesystem::remove_all(files, ec);
  }

  // Sends a tool call and returns its reply line.
  std::string Call(long id, const std::string& tool, const std::string& arguments) {
    // Both tool and arguments are pasted in unescaped, so arguments must already be valid JSON. An
    // empty return means the send failed or no line came within 300 s.
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                       tool + R"(","arguments":)" + arguments + "}}";
    if (!relay->Send(line)) return "";
    std::optional<std::string_view> reply = relay->ReadLine(300s);
    return reply ? std::string(*reply) : std::string();
  }
};

void Report(benchmark::State& state, double seconds, long peakKiB) {
  // kSize >> 20 is 1024 MiB, so two iterations give 2048; over 4 seconds in total that reports 512
  // MiB/s.
  double mib = static_cast<double>(kSize >> 20) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
  state.counters["MiB_per_s"] = mib / seconds;
  if (peakKiB > 0) state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024;
}

void BM_FileDownload1GiB(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  rig.app.AddFile("sp", "big", StoredFile{.name = "big", .fileExt = "bin", .generatedSize = kSize});
  long id = 1;
  double total = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    std::string reply = rig.Call(id++, "download_file", R"({"space_id":"sp","file_id":"big"})");
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // Looks for the full byte count, "size":1073741824, so an error reply or an empty one fails
    // here.
    if (reply.find("\"size\":" + std::to_string(kSize)) == std::string::npos) {
      state.SkipWithError(("download failed: " + reply.substr(0, 300) + " " + rig.relay->Log()).c_str());
      break;
    }
    total += took;
    state.SetIterationTime(took);
    std::error_code ec;
    // Empties the folder after the time is recorded, so deletion is not counted and copies do not
    // pile up, which on tmpfs would take memory.
    for (const auto& e : std::filesystem::directory_iterator(rig.files, ec)) std::filesystem::remove(e.path(), ec);
  }
  // VmHWM is a high-water mark over the child's whole life, so one reading covers both iterations.
  long peak = rig.relay->StatusKiB("VmHWM");
  if (!state.error_occurred()) Report(state, total, peak);
}
BENCHMARK(BM_FileDownload1GiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FileUpload1GiB(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  {
    // The enclosing block closes the stream, so the whole file is written out before the first
    // upload.
    std::ofstream out(rig.files + "/big.bin", std::ios::binary);
    std::string piece(size_t{1} << 20, '\0');
    // Writes 1024 pieces of 1 MiB, which end exactly at kSize. Passing the offset lets the pattern
    // run on across pieces.
    for (uint64_t at = 0; at < kSize; at += piece.size()) {
      qm::testapp::FillPattern(at, piece.data(), piece.size());
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  // Computed once, ahead of the loop, so hashing stays out of the timed part.
  uint64_t want = qm::testapp::PatternHash(kSize);
  long id = 1;
  double total = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    std::string reply = rig.Call(id++, "upload_local_file", R"({"space_id":"sp","path":"big.bin"})");
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<qm::testapp::Upload> ups = rig.app.Uploads();
    // Calls run one after another, so the last upload is the one to check. The empty test must
    // stand before back(), which is undefined on an empty vector.
    if (reply.find("\"isError\"") != std::string::npos || ups.empty() || ups.back().size != kSize ||
        ups.back().hash != want) {
      state.SkipWithError(("upload failed: " + reply.substr(0, 300) + " " + rig.relay->Log()).c_str());
      break;
    }
    total += took;
    state.SetIterationTime(took);
  }
  long peak = rig.relay->StatusKiB("VmHWM");
  if (!state.error_occurred()) Report(state, total, peak);
}
// With manual time the reported figure is what SetIterationTime was given, which leaves out the
// checks.
BENCHMARK(BM_FileUpload1GiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
