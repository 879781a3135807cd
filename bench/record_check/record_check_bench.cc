// The record check's own cost: back-to-back hourly rounds against real servers (the lab of
// record_check_bench.py), on a clock whose minutes take no time. Prints CPU per round and the
// RssAnon growth from round `warm` to round `warm + rounds`.
//   record_check_bench <host> <pushed IPv4> <rounds> <warm> <state dir> <resolv.conf>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "core/record_check.h"
#include "net/authoritative_dns.h"

using namespace ombrelyte;

namespace {

// Counts the questions that were answered.
class Counting final : public net::AuthoritativeDns {
 public:
  explicit Counting(std::unique_ptr<net::AuthoritativeDns> inner) : inner_(std::move(inner)) {}
  void ask(const std::string& name, net::AddressType type, Done done) override {
    // The counters rise before done gets the answer, so whatever done sets off already sees them
    // up to date. The lambda holds a plain this, so the object must outlive its pending questions.
    inner_->ask(name, type, [this, done = std::move(done)](auto answer) {
      ++answered;
      // A failed answer counts in answered as well, so the loop in main still moves on when a
      // server fails.
      if (!answer) ++failed;
      done(std::move(answer));
    });
  }
  std::vector<WaitFd> fds() const override { return inner_->fds(); }
  SteadyTime deadline() const override { return inner_->deadline(); }
  void process() override { inner_->process(); }

  long answered = 0;
  long failed = 0;

 private:
  // Declared after the counters and so destroyed before them.
  std::unique_ptr<net::AuthoritativeDns> inner_;
};

double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  // User plus system time of the whole process: 2 s and 500000 µs give 2500 ms.
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long rssAnonKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The prefix is 8 characters long; stol skips the blanks after it and stops at the unit.
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s host ipv4 rounds warm statedir resolv.conf\n", argv[0]);
    return 64;
  }
  const long rounds = std::stol(argv[3]);
  const long warm = std::stol(argv[4]);
  const std::string resolvConf = argv[6];
  const RealClock clock(0);
  auto counting = std::make_unique<Counting>(net::openAuthoritativeDns(resolvConf));
  // Taken before the move below, which hands over the pointer and leaves the object where it is,
  // so the counters stay readable while check owns it.
  Counting& dns = *counting;
  RecordCheck check({.hostname = argv[1],
                     .ipv4 = true,
                     .ipv6 = false,
                     .minute = std::chrono::nanoseconds(0),
                     .file = std::string(argv[5]) + "/dnscheck.json"},
                    std::move(counting), clock, Log(), seededUniform(1),
                    {.ipv4 = argv[2], .ipv6 = ""});
  double cpuStart = 0;
  long rssStart = 0;
  const auto context = Context::background();
  while (dns.answered < warm + rounds) {
    // answered can stay at warm for several passes; the test of rssStart keeps the first reading.
    // With warm 100 and rounds 1000, measuring starts at 100 answers and ends at 1100.
    if (dns.answered == warm && rssStart == 0) {
      cpuStart = cpuMs();
      rssStart = rssAnonKib();
    }
    clock.waitUntil(check.deadline(), context, {}, check.fds());
    (void)check.advance(false);
  }
  std::printf(
      "%ld rounds after %ld: CPU %.3f ms per round, RssAnon %ld KiB -> %ld KiB "
      "(growth %ld KiB), %ld failed\n",
      rounds, warm, (cpuMs() - cpuStart) / static_cast<double>(rounds), rssStart, rssAnonKib(),
      rssAnonKib() - rssStart, dns.failed);
  // Failures during the warm-up count here too.
  return dns.failed == 0 ? 0 : 1;
}
