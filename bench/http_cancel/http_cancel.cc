// How long an HTTP request takes to return once its context is cancelled, against the
// loopback TLS test server: while waiting for a response head that never comes, and in the
// middle of an endless body. The target is 50 ms; the figures are printed, not asserted.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/tls_server.h"

using namespace ombrelyte;
using Clock = std::chrono::steady_clock;

namespace {

double measure(net::HttpClient& client, const test::TlsServer& server, const std::string& path) {
  CancelSource source;
  const auto before = server.requests().size();
  Clock::time_point returned;
  std::thread worker([&] {
    (void)client.download(source.context(), {.url = server.url(path), .maxBodyBytes = SIZE_MAX},
                          [](std::string_view) -> Status { return {}; });
    returned = Clock::now();
  });
  while (server.requests().size() == before) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto cancelled = Clock::now();
  source.cancel();
  worker.join();
  return std::chrono::duration<double, std::milli>(returned - cancelled).count();
}

void report(const char* label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s n=%zu  min %.3f ms  median %.3f ms  max %.3f ms  %s\n", label, ms.size(),
              ms.front(), ms[ms.size() / 2], ms.back(),
              ms.back() <= 50.0 ? "(<= 50 ms)" : "(> 50 ms!)");
}

}  // namespace

int main() {
  test::TlsServer server;
  server.on("/hang", {.hang = true});
  server.on("/endless", {.body = std::string(16384, 'x'), .endless = true});
  net::HttpClient client({.timeout = std::chrono::seconds(60)});
  constexpr int kRuns = 30;
  for (const char* path : {"/hang", "/endless"}) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) ms.push_back(measure(client, server, path));
    report(path[1] == 'h' ? "waiting for response head" : "reading an endless body", ms);
  }
}
