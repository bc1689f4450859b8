// quorbit-test-app: the test app as a program, for trying the relay by hand.
//
//   quorbit-test-app [--port N] [--key KEY] [--endpoint-file PATH]
//
// The key comes from --key or QUORBIT_API_KEY. With --endpoint-file the
// port is written there as {"v":1,"port":N} (mode 0600). Runs until
// SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testapp/test_app.h"

int main(int argc, char** argv) {
  qm::testapp::TestApp::Options o;
  if (const char* k = std::getenv("QUORBIT_API_KEY")) o.key = k;
  std::string endpointFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 < argc && a == "--port") {
      o.port = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--key") {
      o.key = argv[++i];
    } else if (i + 1 < argc && a == "--endpoint-file") {
      endpointFile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: quorbit-test-app [--port N] [--key KEY] [--endpoint-file PATH]\n");
      return 2;
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qm::testapp::TestApp app(o);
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
