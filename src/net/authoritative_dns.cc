#include "net/authoritative_dns.h"

#include <ares.h>
#include <ares_nameser.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <list>
#include <map>
#include <optional>

#include "net/ares_channel.h"

namespace ombrelyte::net {
namespace {

// Enough of a zone's name servers to get past a lame one, and of alias hops for any sane chain.
constexpr std::size_t kMaxNameServers = 4;
constexpr int kMaxAliasHops = 8;

// The names whose NS sets may hold `name`'s zone, closest first, the top level last.
std::vector<std::string> enclosingNames(std::string name) {
  if (name.ends_with('.')) name.pop_back();
  std::vector<std::string> names;
  for (std::size_t from = 0; from < name.size();) {
    names.push_back(name.substr(from));
    const auto dot = name.find('.', from);
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return names;
}

std::string serverText(const ares_addr_port_node& server) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* address = server.family == AF_INET ? static_cast<const void*>(&server.addr.addr4)
                                                 : static_cast<const void*>(&server.addr.addr6);
  return inet_ntop(server.family, address, text.data(), text.size()) == nullptr ? "?" : text.data();
}

// A name's zone and the addresses of its name servers, as the system resolver gave them.
struct ZoneServers {
  std::string zone;
  std::vector<ares_addr_port_node> addresses;
  SteadyTime foundAt;
};

// Name servers change seldom; asking the resolver for them once a day, and again after the
// servers failed to answer, leaves each check one query of its own.
constexpr auto kZoneServersAge = std::chrono::hours(24);
using KnownServers = std::map<std::string, ZoneServers>;

// One question, from the search for the zone to the authoritative answer.
class Lookup {
 public:
  Lookup(std::string name, AddressType type, AuthoritativeDns::Done done, KnownServers& known,
         const std::string& resolvConf)
      : name_(std::move(name)),
        type_(type),
        done_(std::move(done)),
        known_(known),
        resolvConf_(resolvConf) {}
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  // The channels go first: their abandoned queries call back into this object.
  ~Lookup() {
    ending_ = true;
    authoritative_.reset();
    retired_.clear();
    system_.reset();
  }

  void start() { findServers(); }

  bool finished() const { return delivered_; }

  void addFds(std::vector<WaitFd>& fds) const {
    for (const auto* channel : channels()) channel->addFds(fds);
  }

  std::optional<SteadyTime> deadline() const {
    if (outcome_) return std::chrono::steady_clock::now();
    std::optional<SteadyTime> earliest;
    for (const auto* channel : channels()) {
      if (const auto at = channel->deadline(); at && (!earliest || *at < *earliest)) earliest = at;
    }
    return earliest;
  }

  void process() {
    for (const auto* channel : channels()) {
      if (outcome_) break;
      channel->process();
    }
    retired_.clear();
    if (outcome_ && !delivered_) {
      delivered_ = true;
      auto done = std::move(done_);
      auto outcome = std::move(*outcome_);
      outcome_.reset();
      done(std::move(outcome));
    }
  }

 private:
  std::vector<const AresChannel*> channels() const {
    std::vector<const AresChannel*> all;
    if (system_) all.push_back(&*system_);
    if (authoritative_) all.push_back(&*authoritative_);
    return all;
  }

  void finish(Result<AuthoritativeAnswer> outcome) {
    if (!outcome_ && !delivered_) outcome_ = std::move(outcome);
  }

  // The known servers of name_'s zone, or the search for them through the system resolver.
  void findServers() {
    if (const auto it = known_.find(name_);
        it != known_.end() &&
        std::chrono::steady_clock::now() - it->second.foundAt < kZoneServersAge) {
      zones_ = {it->second.zone};
      zone_ = 0;
      addresses_ = it->second.addresses;
      return askAuthoritative();
    }
    if (!system_) {
      auto system = AresChannel::open(false, resolvConf_);
      if (!system) return finish(fail("DNS-Auflösung nicht verfügbar: " + system.error().message));
      system_.emplace(std::move(*system));
    }
    zones_ = enclosingNames(name_);
    zone_ = 0;
    askNs();
  }

  void askNs() {
    ares_query(system_->get(), zones_[zone_].c_str(), ns_c_in, ns_t_ns, &Lookup::onNs, this);
  }

  static void onNs(void* arg, int status, int /*timeouts*/, unsigned char* reply, int length) {
    auto* self = static_cast<Lookup*>(arg);
    if (self->ending_) return;
    std::vector<std::string> servers;
    if (status == ARES_SUCCESS) {
      hostent* host = nullptr;
      if (ares_parse_ns_reply(reply, length, &host) == ARES_SUCCESS) {
        for (char** alias = host->h_aliases; *alias != nullptr; ++alias) {
          if (servers.size() < kMaxNameServers) servers.emplace_back(*alias);
        }
        ares_free_hostent(host);
      }
    } else if (status != ARES_ENODATA && status != ARES_ENOTFOUND) {
      return self->finish(fail("Nameserver für " + self->name_ + " nicht ermittelbar (" +
                               ares_strerror(status) + ")."));
    }
    if (!servers.empty()) return self->resolveServers(std::move(servers));
    if (++self->zone_ == self->zones_.size()) {
      return self->finish(fail("Keine Nameserver für " + self->name_ + " gefunden."));
    }
    self->askNs();
  }

  void resolveServers(std::vector<std::string> names) {
    addresses_.clear();
    pendingServers_ = names.size();
    for (const auto& server : names) {
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_flags = ARES_AI_NOSORT;
      ares_getaddrinfo(system_->get(), server.c_str(), nullptr, &hints, &Lookup::onServer, this);
    }
  }

  static void onServer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    auto* self = static_cast<Lookup*>(arg);
    if (status == ARES_SUCCESS && info != nullptr) {
      for (auto* node = info->nodes; node != nullptr && !self->ending_; node = node->ai_next) {
        self->addServer(*node);
      }
    }
    if (info != nullptr) ares_freeaddrinfo(info);
    if (self->ending_) return;
    if (status != ARES_SUCCESS) self->serverError_ = ares_strerror(status);
    if (--self->pendingServers_ == 0) self->askAuthoritative();
  }

  void addServer(const ares_addrinfo_node& node) {
    ares_addr_port_node server{};
    server.udp_port = 53;
    server.tcp_port = 53;
    if (node.ai_family == AF_INET) {
      server.family = AF_INET;
      server.addr.addr4 = reinterpret_cast<const sockaddr_in*>(node.ai_addr)->sin_addr;
    } else if (node.ai_family == AF_INET6) {
      server.family = AF_INET6;
      const auto& in6 = reinterpret_cast<const sockaddr_in6*>(node.ai_addr)->sin6_addr;
      std::copy_n(in6.s6_addr, sizeof in6.s6_addr, server.addr.addr6._S6_un._S6_u8);
    } else {
      return;
    }
    addresses_.push_back(server);
  }

  void askAuthoritative() {
    if (addresses_.empty()) {
      return finish(fail("Adressen der Nameserver von " + zones_[zone_] + " nicht ermittelbar (" +
                         serverError_ + ")."));
    }
    known_[name_] = ZoneServers{.zone = zones_[zone_],
                                .addresses = addresses_,
                                .foundAt = std::chrono::steady_clock::now()};
    server_ = 0;
    lame_.clear();
    unreachable_.clear();
    askServer();
  }

  // One server at a time, in the order found, each retried as the library does: the first
  // one that answers for the zone decides, and a lame one is passed over like one that does
  // not answer.
  void askServer() {
    auto channel = AresChannel::open(true, resolvConf_);
    if (!channel) return finish(fail("DNS-Auflösung nicht verfügbar: " + channel.error().message));
    ares_addr_port_node server = addresses_[server_];
    server.next = nullptr;
    if (const int status = ares_set_servers_ports(channel->get(), &server);
        status != ARES_SUCCESS) {
      return finish(fail("DNS-Auflösung nicht verfügbar: " + std::string(ares_strerror(status))));
    }
    if (authoritative_) retired_.push_back(std::move(*authoritative_));
    authoritative_.emplace(std::move(*channel));
    ares_query(authoritative_->get(), name_.c_str(), ns_c_in,
               type_ == AddressType::kA ? ns_t_a : ns_t_aaaa, &Lookup::onAnswer, this);
  }

  // The next server; after the last, what they gave instead of an answer. Lame ones are named
  // first: a fault in the zone's set-up that only its owner mends, where silence may pass.
  void askNextServer() {
    if (++server_ < addresses_.size()) return askServer();
    known_.erase(name_);
    if (!lame_.empty()) {
      return finish(fail("Die eingetragenen Nameserver von " + zones_[zone_] +
                         " sind nicht zuständig (" + lame_ + ")."));
    }
    finish(fail("Die zuständigen Nameserver von " + zones_[zone_] + " antworten nicht (" +
                unreachable_ + ")."));
  }

  static void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* reply, int length) {
    auto* self = static_cast<Lookup*>(arg);
    if (self->ending_) return;
    if (status != ARES_SUCCESS && status != ARES_ENODATA && status != ARES_ENOTFOUND) {
      self->unreachable_ = ares_strerror(status);
      return self->askNextServer();
    }
    const std::span<const unsigned char> bytes(
        reply, reply == nullptr ? 0 : static_cast<std::size_t>(length));
    if (const auto standing = replyStanding(bytes); standing != ReplyStanding::kAuthoritative) {
      self->lame_ +=
          (self->lame_.empty() ? "" : "; ") + serverText(self->addresses_[self->server_]) + ": " +
          (standing == ReplyStanding::kReferral ? "Verweis statt Antwort" : "Antwort ohne AA-Bit");
      return self->askNextServer();
    }
    if (status == ARES_ENOTFOUND) {
      return self->finish(
          AuthoritativeAnswer{.name = self->name_, .addresses = {}, .noName = true});
    }
    auto read = readAddressReply(self->type_, self->name_, bytes);
    if (!read) {
      return self->finish(fail("Unlesbare Antwort der Nameserver von " + self->zones_[self->zone_] +
                               " (" + read.error().message + ")."));
    }
    if (read->aliasTarget.empty()) {
      return self->finish(
          AuthoritativeAnswer{.name = self->name_, .addresses = std::move(read->addresses)});
    }
    if (++self->aliasHops_ > kMaxAliasHops) {
      return self->finish(fail("Zu viele Aliase hinter " + self->name_ + "."));
    }
    self->name_ = read->aliasTarget;
    self->findServers();
  }

  std::string name_;
  AddressType type_;
  AuthoritativeDns::Done done_;
  KnownServers& known_;
  const std::string& resolvConf_;
  std::optional<AresChannel> system_;
  std::optional<AresChannel> authoritative_;
  // Channels replaced from within their own callbacks; they go at the end of process().
  std::vector<AresChannel> retired_;
  std::vector<std::string> zones_;
  std::size_t zone_ = 0;
  std::vector<ares_addr_port_node> addresses_;
  std::size_t pendingServers_ = 0;
  std::string serverError_;
  // The server of addresses_ being asked, and what those before it gave instead of an answer.
  std::size_t server_ = 0;
  std::string lame_;
  std::string unreachable_;
  int aliasHops_ = 0;
  std::optional<Result<AuthoritativeAnswer>> outcome_;
  bool delivered_ = false;
  bool ending_ = false;
};

class AresDns final : public AuthoritativeDns {
 public:
  explicit AresDns(std::string resolvConf) : resolvConf_(std::move(resolvConf)) {}

  void ask(const std::string& name, AddressType type, Done done) override {
    lookups_.push_back(std::make_unique<Lookup>(name, type, std::move(done), known_, resolvConf_));
    lookups_.back()->start();
  }

  std::vector<WaitFd> fds() const override {
    std::vector<WaitFd> fds;
    for (const auto& lookup : lookups_) lookup->addFds(fds);
    return fds;
  }

  SteadyTime deadline() const override {
    SteadyTime earliest = SteadyTime::max();
    for (const auto& lookup : lookups_) {
      if (const auto at = lookup->deadline()) earliest = std::min(earliest, *at);
    }
    return earliest;
  }

  void process() override {
    // A `done` may ask again, which appends; those new questions wait for the next call.
    const std::size_t count = lookups_.size();
    auto it = lookups_.begin();
    for (std::size_t i = 0; i < count; ++i, ++it) (*it)->process();
    std::erase_if(lookups_, [](const auto& lookup) { return lookup->finished(); });
  }

 private:
  std::string resolvConf_;
  KnownServers known_;
  std::list<std::unique_ptr<Lookup>> lookups_;
};

}  // namespace

std::unique_ptr<AuthoritativeDns> openAuthoritativeDns(const std::string& resolvConf) {
  return std::make_unique<AresDns>(resolvConf);
}

}  // namespace ombrelyte::net
