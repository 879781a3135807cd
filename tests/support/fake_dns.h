#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/authoritative_dns.h"

namespace ombrelyte::test {

// Authoritative servers that answer from a function, on the first process() after a question;
// a question the function gives no answer to hangs. Records every question.
class FakeDns final : public net::AuthoritativeDns {
 public:
  using Answerer = std::function<std::optional<Result<net::AuthoritativeAnswer>>(
      const std::string& name, net::AddressType type)>;

  // `now` gives the time at which a question that has an answer is due to be processed.
  FakeDns(Answerer answer, std::function<SteadyTime()> now)
      : answer_(std::move(answer)), now_(std::move(now)) {}

  void ask(const std::string& name, net::AddressType type, Done done) override {
    asked.push_back(type);
    pending_.push_back({name, type, std::move(done)});
  }
  std::vector<WaitFd> fds() const override { return {}; }
  SteadyTime deadline() const override {
    for (const auto& q : pending_) {
      if (answer_(q.name, q.type)) return now_();
    }
    return SteadyTime::max();
  }
  void process() override {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& q : pending) {
      if (auto answer = answer_(q.name, q.type)) {
        q.done(std::move(*answer));
      } else {
        pending_.push_back(std::move(q));
      }
    }
  }

  std::vector<net::AddressType> asked;

 private:
  struct Question {
    std::string name;
    net::AddressType type;
    Done done;
  };
  Answerer answer_;
  std::function<SteadyTime()> now_;
  std::vector<Question> pending_;
};

// The servers' answer: the addresses of `name`.
inline Result<net::AuthoritativeAnswer> addressesOf(std::string name,
                                                    std::vector<std::string> addresses) {
  return net::AuthoritativeAnswer{.name = std::move(name), .addresses = std::move(addresses)};
}

}  // namespace ombrelyte::test
