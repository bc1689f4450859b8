// quorbit-test-app: the test app as a program, for trying the relay by hand.
//
//   quorbit-test-app [--port N] [--key KEY] [--endpoint-file PATH] [--files DIR]
//
// The key comes from --key or QUORBIT_API_KEY. With --endpoint-file the
// port is written there as {"v":1,"port":N} (mode 0600). With --files each
// regular file directly in DIR (symbolic links not followed) is read once at
// start and served as an object of space "demo" whose id is the file name.
// Runs until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "testapp/test_app.h"

namespace {

std::string GuessContentType(const std::string& ext) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"txt", "text/plain"},        {"md", "text/markdown"},    {"csv", "text/csv"},  {"html", "text/html"},
      {"json", "application/json"}, {"pdf", "application/pdf"}, {"png", "image/png"}, {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"zip", "application/zip"},
  };
  std::string lower;
  for (char c : ext) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (lower == e) return type;
  }
  return "application/octet-stream";
}

bool ReadAll(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int err = errno;
  close(fd);
  errno = err;
  return n == 0;
}

// Adds every regular file of `dir` to space "demo"; false when the folder
// or one of its files cannot be read.
bool AddFolder(qm::testapp::TestApp& app, const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code statErr;
    if (it->symlink_status(statErr).type() != fs::file_type::regular) continue;
    std::string filename = it->path().filename().string();
    qm::testapp::StoredFile f;
    if (!ReadAll(it->path().string(), f.bytes)) {
      std::fprintf(stderr, "quorbit-test-app: cannot read %s: %s\n", it->path().c_str(), std::strerror(errno));
      return false;
    }
    size_t dot = filename.rfind('.');
    bool hasExt = dot != std::string::npos && dot > 0 && dot + 1 < filename.size();
    f.name = hasExt ? filename.substr(0, dot) : filename;
    f.fileExt = hasExt ? filename.substr(dot + 1) : "";
    f.contentType = GuessContentType(f.fileExt);
    app.AddFile("demo", filename, std::move(f));
  }
  if (ec) std::fprintf(stderr, "quorbit-test-app: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  qm::testapp::TestApp::Options o;
  if (const char* k = std::getenv("QUORBIT_API_KEY")) o.key = k;
  std::string endpointFile;
  std::string filesDir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--port") {
      o.port = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--key") {
      o.key = argv[++i];
    } else if (i + 1 < argc && a == "--endpoint-file") {
      endpointFile = argv[++i];
    } else if (i + 1 < argc && a == "--files") {
      filesDir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: quorbit-test-app [--port N] [--key KEY] [--endpoint-file PATH] [--files DIR]\n");
      return 2;
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qm::testapp::TestApp app(o);
  if (!filesDir.empty() && !AddFolder(app, filesDir)) return 1;
  if (qm::Error err = app.Start()) {
    std::fprintf(stderr, "quorbit-test-app: %s\n", err.Text().c_str());
    return 1;
  }
  if (!endpointFile.empty()) {
    std::string text = "{\"v\":1,\"port\":" + std::to_string(app.port()) + "}\n";
    int fd = open(endpointFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::fprintf(stderr, "quorbit-test-app: cannot write %s: %s\n", endpointFile.c_str(), std::strerror(errno));
      return 1;
    }
    close(fd);
  }
  std::printf("quorbit-test-app: listening on 127.0.0.1:%d\n", app.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  app.Stop();
  return 0;
}
