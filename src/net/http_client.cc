#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "net/source_preference.h"
#include "net/url.h"

namespace ombrelyte::net {
namespace {

constexpr int kMaxRedirects = 10;

// A failed global init makes every later curl call fail, which reports it.
void initCurlOnce() {
  [[maybe_unused]] static const CURLcode kRc = curl_global_init(CURL_GLOBAL_DEFAULT);
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The host part of a URL; empty when it has none.
std::string hostOf(const std::string& url) { return urlHost(url).value_or(""); }

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  if (!host.empty() && host.front() == '[') return true;
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// Whether credentials meant for `origin` may travel to `target`: the same host or one of
// its subdomains (an address literal has no subdomains).
bool mayCarryAuth(const std::string& origin, const std::string& target) {
  if (origin.empty() || target.empty()) return false;
  if (target == origin) return true;
  if (isIpLiteral(origin)) return false;
  return target.size() > origin.size() + 1 &&
         target.compare(target.size() - origin.size(), origin.size(), origin) == 0 &&
         target[target.size() - origin.size() - 1] == '.';
}

// OpenSSL looks an issuer up as "<8 hex digits of the subject hash>.<n>" (CRLs are ".r<n>").
bool isHashedName(std::string_view name) {
  const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  return name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, isHex) &&
         std::all_of(name.begin() + 9, name.end(), isDigit);
}

// A directory only counts when OpenSSL can find issuers in it: one hashed name is enough, a
// directory of loose PEM files (or an empty one) would refuse every server.
bool holdsHashedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(d)) {
    if (isHashedName(entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The roots a client trusts in place of libcurl's defaults; a side left out is not used.
struct TrustRoots {
  std::optional<std::string> file;
  std::optional<std::string> dir;
};

std::optional<std::string> optionalOf(const char* text) {
  if (text == nullptr) return std::nullopt;
  return text;
}

// Linux TLS stacks conventionally let SSL_CERT_FILE and SSL_CERT_DIR replace the system's
// roots. Without them the first hashed candidate stands for the system's roots: the same
// roots as the built-in bundle, but OpenSSL reads one file per issuer it needs instead of
// parsing and keeping every certificate of the bundle. Nothing: libcurl's defaults.
std::optional<TrustRoots> trustRoots(const std::vector<std::string>& candidates) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file != nullptr || dir != nullptr) return TrustRoots{optionalOf(file), optionalOf(dir)};
  for (const auto& candidate : candidates) {
    if (holdsHashedNames(candidate)) return TrustRoots{std::nullopt, candidate};
  }
  return std::nullopt;
}

int preferStableSourceOf(void*, curl_socket_t fd, curlsocktype) {
  preferStableSource(fd);
  return CURL_SOCKOPT_OK;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The failure's cause in one text: libcurl's detail, which already says what its code's text
// says and names the host, port or certificate; the code's text only where there is no detail.
std::string curlError(CURLcode code, const char* detail) {
  std::string text = detail != nullptr ? detail : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? curl_easy_strerror(code) : text;
}

// State of one transfer (one hop of a redirect chain), shared with the curl callbacks.
struct Transfer {
  const BodySink* sink = nullptr;
  std::string* body = nullptr;
  std::size_t limit = 0;
  std::size_t received = 0;
  long status = 0;
  std::string reason;
  bool sawLocation = false;
  bool truncated = false;
  // Set when we ended the transfer ourselves; curl then reports a write error that is none.
  bool stoppedOnPurpose = false;
  std::optional<Error> sinkError;

  // No exception may pass through curl's frames: a failed allocation ends the transfer with
  // that error instead.
  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    try {
      return takeHeader(static_cast<Transfer*>(self), std::string_view(data, size * count));
    } catch (const std::bad_alloc&) {
      static_cast<Transfer*>(self)->sinkError = Error{std::strerror(ENOMEM)};
      return 0;
    }
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    try {
      return takeBody(static_cast<Transfer*>(self), data, size * count);
    } catch (const std::bad_alloc&) {
      static_cast<Transfer*>(self)->sinkError = Error{std::strerror(ENOMEM)};
      return 0;
    }
  }

  static size_t takeHeader(Transfer* t, std::string_view line) {
    if (line.starts_with("HTTP/")) {
      t->sawLocation = false;
      t->reason.clear();
      // "HTTP/1.1 200 OK\r\n": the reason phrase is whatever follows the second space.
      const auto first = line.find(' ');
      const auto second = first == line.npos ? line.npos : line.find(' ', first + 1);
      if (first != line.npos) {
        t->status = std::strtol(std::string(line.substr(first + 1, 3)).c_str(), nullptr, 10);
      }
      if (second != line.npos) {
        std::string_view rest = line.substr(second + 1);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
        t->reason = std::string(rest);
      }
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      t->sawLocation = true;
    }
    return line.size();
  }

  static size_t takeBody(Transfer* t, char* data, size_t n) {
    if (t->sawLocation && isFollowedRedirect(t->status)) {
      // The body of a redirect we are about to follow is of no interest.
      t->stoppedOnPurpose = true;
      return 0;
    }
    const size_t take = std::min(n, t->limit - t->received);
    if (take > 0) {
      const std::string_view chunk(data, take);
      if (t->sink != nullptr) {
        if (auto st = (*t->sink)(chunk); !st) {
          t->sinkError = st.error();
          return 0;
        }
      } else {
        t->body->append(chunk);
      }
      t->received += take;
    }
    if (take < n) {
      t->truncated = true;
      t->stoppedOnPurpose = true;
      return 0;
    }
    return n;
  }
};

// What every hop of one request shares.
struct Exchange {
  const Request& request;
  const BodySink* sink;
  // Where the credentials were meant to go.
  std::string originHost;
  CURLM* multi;
  const std::atomic<bool>& cancelled;
  curl_slist* headers;
};

}  // namespace

struct HttpClient::Impl {
  ClientOptions options;
  // Judged once per client: neither the environment nor the system's store changes while it
  // lives.
  std::optional<TrustRoots> roots;
  std::mutex mu;
  // Idle multi handles (only with options.keepConnections); each keeps its own connection
  // cache, so concurrent requests never share a handle.
  std::vector<CURLM*> idle;
  // The TLS sessions of every request, so that later handshakes resume instead of repeating
  // the full one. libcurl keys a session by host name, port and TLS settings, so a session
  // is only ever offered to the host name it was made with; the share holds a handful.
  ShareHandle sessions;
  // One lock per kind of shared data, as libcurl may take one while it holds another.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  ~Impl() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->shareLocks.at(data).lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->shareLocks.at(data).unlock();
  }

  CURLM* acquire() {
    std::lock_guard lock(mu);
    if (idle.empty()) return curl_multi_init();
    CURLM* multi = idle.back();
    idle.pop_back();
    return multi;
  }

  // A request's connections end with it unless they are kept: an idle connection costs the
  // server a socket and is never reused when the next request comes later than libcurl's
  // reuse age.
  void release(CURLM* multi) {
    if (!options.keepConnections) {
      curl_multi_cleanup(multi);
      return;
    }
    std::lock_guard lock(mu);
    idle.push_back(multi);
  }

  Result<Response> perform(const Context& ctx, const Request& request, const BodySink* sink);
  Result<std::optional<std::string>> performHop(const Exchange& exchange, const std::string& url,
                                                bool redirected, long timeoutMs,
                                                Response& response) const;
  void configure(CURL* h, const std::string& url, bool redirected, long timeoutMs,
                 curl_slist* headers, Transfer& transfer) const;
};

namespace {

// Drives one easy handle to its end on `multi`. Returns the transfer's result, or
// CURLE_ABORTED_BY_CALLBACK when `cancelled` was set (curl_multi_wakeup ends the wait).
CURLcode drive(CURLM* multi, CURL* easy, const std::atomic<bool>& cancelled) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    if (cancelled.load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    // curl shortens this wait to its own timers, and the hop's CURLOPT_TIMEOUT_MS bounds
    // the whole transfer, so the figure here only caps one idle wait.
    if (!done && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

void HttpClient::Impl::configure(CURL* h, const std::string& url, bool redirected, long timeoutMs,
                                 curl_slist* headers, Transfer& transfer) const {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Credentials and packages must not reach a plain-text or exotic scheme by a redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR,
                   redirected && options.httpsRedirectsOnly ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  long family = CURL_IPRESOLVE_WHATEVER;
  if (options.family == AddressFamily::kIpv4) family = CURL_IPRESOLVE_V4;
  if (options.family == AddressFamily::kIpv6) family = CURL_IPRESOLVE_V6;
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, family);
  if (options.preferStableSource) {
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &preferStableSourceOf);
  }
  if (sessions) curl_easy_setopt(h, CURLOPT_SHARE, sessions.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (roots) {
    curl_easy_setopt(h, CURLOPT_CAINFO, roots->file ? roots->file->c_str() : nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, roots->dir ? roots->dir->c_str() : nullptr);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
}

Result<Response> HttpClient::Impl::perform(const Context& ctx, const Request& request,
                                           const BodySink* sink) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;

  CURLM* multi = acquire();
  if (multi == nullptr) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  struct Releaser {
    Impl* impl;
    CURLM* multi;
    ~Releaser() { impl->release(multi); }
  } releaser{this, multi};

  std::atomic<bool> cancelled{false};
  const auto subscription = ctx.done().subscribe([&cancelled, multi] {
    cancelled.store(true);
    curl_multi_wakeup(multi);
  });

  // Without "Accept:" libcurl would add an "Accept: */*" of its own.
  const HeaderList headers(curl_slist_append(nullptr, "Accept:"));
  const Exchange exchange{.request = request,
                          .sink = sink,
                          .originHost = hostOf(request.url),
                          .multi = multi,
                          .cancelled = cancelled,
                          .headers = headers.get()};

  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return fail(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    const long timeoutMs = static_cast<long>(std::min<long long>(remaining, LONG_MAX));

    Response response;
    auto redirect = performHop(exchange, url, redirects > 0, timeoutMs, response);
    if (!redirect) return std::unexpected(redirect.error());
    if (!*redirect) return response;
    if (redirects == kMaxRedirects) {
      return fail(curlError(CURLE_TOO_MANY_REDIRECTS, "Maximum (10) redirects followed"));
    }
    url = std::move(**redirect);
  }
}

// One request of the redirect chain. Fills `response` and gives nothing when it is the last
// one; gives the target when it is a redirect to follow.
Result<std::optional<std::string>> HttpClient::Impl::performHop(const Exchange& exchange,
                                                                const std::string& url,
                                                                bool redirected, long timeoutMs,
                                                                Response& response) const {
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURL* h = easy.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  Transfer transfer;
  transfer.sink = exchange.sink;
  transfer.body = &response.body;
  transfer.limit = exchange.request.maxBodyBytes;
  configure(h, url, redirected, timeoutMs, exchange.headers, transfer);
  const auto& auth = exchange.request.auth;
  if (auth && mayCarryAuth(exchange.originHost, hostOf(url))) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, auth->password.c_str());
  }

  const CURLcode code = drive(exchange.multi, h, exchange.cancelled);
  if (transfer.sinkError) return std::unexpected(*transfer.sinkError);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stoppedOnPurpose)) {
    return fail(code == CURLE_ABORTED_BY_CALLBACK ? curl_easy_strerror(code)
                                                  : curlError(code, errorBuffer));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  if (isFollowedRedirect(status) && location != nullptr) return std::string(location);
  response.status = status;
  response.reason = std::move(transfer.reason);
  response.truncated = transfer.truncated;
  return std::nullopt;
}

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->roots = trustRoots(options.caDirCandidates);
  impl_->options = std::move(options);
  // Without a share (out of memory) every handshake is a full one, which works all the same.
  if (CURLSH* share = curl_share_init()) {
    impl_->sessions.reset(share);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() = default;

Result<Response> HttpClient::get(const Context& ctx, const Request& request) {
  return impl_->perform(ctx, request, nullptr);
}

Result<Response> HttpClient::download(const Context& ctx, const Request& request,
                                      const BodySink& sink) {
  return impl_->perform(ctx, request, &sink);
}

}  // namespace ombrelyte::net
