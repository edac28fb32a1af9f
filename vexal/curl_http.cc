#include "vexal/curl_http.h"

#include <curl/curl.h>
#include <dirent.h>

#include <sys/stat.h>

#include <cctype>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexal/build_config.h"
#include "vexal/mutex.h"

namespace vexal {

std::string DefaultUserAgent() {
  return std::string("vexal/") + build::kVersion + " (" + build::kEmail + ")";
}

long CurlFeatures() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info == nullptr ? 0 : static_cast<long>(info->features);
}

std::string ResolverWarning(long features) {
  if ((features & CURL_VERSION_ASYNCHDNS) != 0) return "";
  // "Warning: libcurl has no asynchronous name resolution; a name lookup
  // may outlast the 10-second limit of an exchange."
  return "警告：libcurl没有异步域名解析，域名查询可能超过10秒的时限\n";
}

namespace {

// Whether `path` is a regular file that holds a PEM certificate.
bool HoldsPemCertificate(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("-----BEGIN CERTIFICATE-----")) return true;
  }
  return false;
}

}  // namespace

TrustStore FindTrustStore(const std::string& directory, const std::string& bundle,
                          const char* curl_capath, const char* curl_cainfo) {
  using Kind = TrustStore::Kind;
  const std::string capath = curl_capath == nullptr ? "" : curl_capath;
  const std::string cainfo = curl_cainfo == nullptr ? "" : curl_cainfo;
  const TrustStore candidates[] = {
      {Kind::kDirectory, directory},
      {Kind::kBundle, bundle},
      {Kind::kDirectory, capath},
      {Kind::kBundle, cainfo},
  };
  for (const TrustStore& c : candidates) {
    if (c.path.empty()) continue;
    if (c.kind == Kind::kDirectory ? HoldsHashedCertificates(c.path)
                                   : HoldsPemCertificate(c.path)) {
      return c;
    }
  }
  return {};
}

TrustStore FindSystemTrustStore() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The default CA directory and bundle are reported from the seventh
  // layout on.
  const bool reports = info != nullptr && info->age >= CURLVERSION_SEVENTH;
  return FindTrustStore(kSystemCaDirectory, kSystemCaBundle,
                        reports ? info->capath : nullptr,
                        reports ? info->cainfo : nullptr);
}

std::string TrustStoreWarning(const TrustStore& store) {
  if (store.kind != TrustStore::Kind::kNone) return "";
  // "Warning: no CA certificate in <bundle> or <directory>; every HTTPS
  // connection will fail."
  return std::string("警告：") + kSystemCaBundle + "和" + kSystemCaDirectory +
         "中都没有CA证书，所有HTTPS连接都将失败\n";
}

namespace {

// curl_global_init is called once per process and never undone: the
// transport lives as long as the program.
CURLcode GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The text of the time limit met before any of the request went out (the
// name lookup, the connection or the TLS handshake took it all): the peer
// was not reached, and the error is not TimedOut's.
constexpr char kNotReachedInTime[] = "Not reached within the time limit";

// The transport's error text: libcurl's text for the code, then the detail
// libcurl left in the error buffer, if any, on one line. Neither ever holds
// the request body. The time limit met once the request had gone out (in
// part or whole: `sent`) is TimedOut's.
Error CurlError(CURLcode code, const char* detail, bool sent) {
  std::string text;
  if (code == CURLE_OPERATION_TIMEDOUT && sent) {
    text = TimedOut(detail == nullptr ? "" : detail).text;
  } else {
    text = code == CURLE_OPERATION_TIMEDOUT ? kNotReachedInTime : curl_easy_strerror(code);
    if (detail != nullptr && detail[0] != '\0') {
      text += ": ";
      text += detail;
    }
  }
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return Error{std::move(text)};
}

bool IsHashedCertificateName(std::string_view name) {
  // <8 lower- or upper-case hex digits>.<decimal sequence number>
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  for (size_t i = 9; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The reply body as it arrives, never longer than its limit. It is kept in
// blocks of 64 KiB rather than one growing buffer, whose every growth would
// hold the old and the new buffer at once: up to three times the body.
// Take() joins the blocks back to front, freeing each once it is copied,
// while the joined text's pages are touched only as they are written, so
// that the body is held about once at any moment.
class ReplyBuffer {
 public:
  explicit ReplyBuffer(size_t limit) : limit_(limit) {}

  // Appends `n` bytes of `data`; false, keeping none of them, when they
  // would take the body past the limit.
  bool Append(const char* data, size_t n) {
    if (n > limit_ - size_) {
      over_ = true;
      return false;
    }
    size_ += n;
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::min(kBlock, limit_));
      }
      std::string& block = blocks_.back();
      const size_t take = std::min(n, kBlock - block.size());
      block.append(data, take);
      data += take;
      n -= take;
    }
    return true;
  }

  // Whether some bytes did not fit.
  bool over() const { return over_; }

  // The whole body; the buffer is left empty.
  std::string Take() {
    std::string body;
    if (blocks_.size() == 1) {
      body = std::move(blocks_.front());
    } else if (!blocks_.empty()) {
      body.resize_and_overwrite(size_, [this](char* out, size_t size) {
        size_t end = size;
        while (!blocks_.empty()) {
          std::string& block = blocks_.back();
          end -= block.size();
          std::memcpy(out + end, block.data(), block.size());
          blocks_.pop_back();
        }
        return size;
      });
    }
    blocks_.clear();
    size_ = 0;
    return body;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  const size_t limit_;
  size_t size_ = 0;
  bool over_ = false;
  std::vector<std::string> blocks_;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  // A short count ends the transfer with a write error.
  return static_cast<ReplyBuffer*>(user)->Append(data, n) ? n : 0;
}

// Keeps the Date header of the final reply: the value of its last "Date:"
// line (the name in any case), white space around it trimmed; a status
// line (an interim reply's, such as 100 Continue) starts afresh.
struct DateReader {
  std::string date;

  static size_t Line(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    std::string_view line(data, n);
    auto* self = static_cast<DateReader*>(user);
    if (line.starts_with("HTTP/")) {
      self->date.clear();
      return n;
    }
    constexpr std::string_view kName = "date:";
    if (line.size() < kName.size()) return n;
    for (size_t i = 0; i < kName.size(); ++i) {
      const char c = line[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != kName[i]) return n;
    }
    line.remove_prefix(kName.size());
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      self->date.clear();
      return n;
    }
    const size_t last = line.find_last_not_of(" \t\r\n");
    // A reply's Date is short; a longer value is no date of any server's.
    line = line.substr(first, std::min<size_t>(last - first + 1, 128));
    self->date.assign(line);
    return n;
  }
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlOptions options)
      : options_(std::move(options)) {
    init_ = GlobalInit();
    if (init_ != CURLE_OK) return;
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    trust_ = ChooseTrust(options_.ca_file);
  }

  ~CurlHttpClient() override {
    // Handles first: each one detaches from the share when cleaned up.
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<std::string> Get(const std::string& url, size_t max_reply) override {
    return Exchange(url, nullptr, {}, max_reply, nullptr);
  }

  Result<HttpReply> GetReply(const std::string& url, size_t max_reply) override {
    HttpReply reply;
    Result<std::string> got = Exchange(url, nullptr, {}, max_reply, &reply);
    if (!got) return std::unexpected(std::move(got.error()));
    reply.body = std::move(*got);
    return reply;
  }

  Result<std::string> Post(const std::string& url,
                           std::string_view content_type,
                           std::string_view body, size_t max_reply) override {
    if (content_type.find_first_of("\r\n") != std::string_view::npos) {
      return Fail("content type holds a line break");
    }
    const HttpHeader header{"Content-Type", std::string(content_type)};
    return Exchange(url, &body, std::span(&header, 1), max_reply, nullptr);
  }

  Result<HttpReply> PostWithHeaders(const std::string& url,
                                    std::span<const HttpHeader> headers,
                                    std::string_view body, size_t max_reply) override {
    if (std::string wrong = CheckHeaders(headers); !wrong.empty()) return Fail(std::move(wrong));
    HttpReply reply;
    Result<std::string> got = Exchange(url, &body, headers, max_reply, &reply);
    if (!got) return std::unexpected(std::move(got.error()));
    reply.body = std::move(*got);
    return reply;
  }

 private:
  // Most handles kept idle at once; more only while exchanges overlap.
  static constexpr size_t kMaxIdle = 4;
  // How long a handle keeps the certificate store parsed from a bundle.
  static constexpr long kBundleKeptSeconds = 24 * 60 * 60;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlHttpClient*>(user)->share_mu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlHttpClient*>(user)->share_mu_[Slot(data)].unlock();
  }
  // Where the handles find the certificates they trust: the caller's CA
  // file is a bundle; otherwise the system's trust store. A system that
  // ships only the bundle (some router images keep the directory empty or
  // absent) uses it, or every handshake would fail for want of anchors.
  static TrustStore ChooseTrust(const std::string& ca_file) {
    if (!ca_file.empty()) return {TrustStore::Kind::kBundle, ca_file};
    return FindSystemTrustStore();
  }

  static size_t Slot(curl_lock_data data) {
    auto slot = static_cast<size_t>(data);
    return slot < CURL_LOCK_DATA_LAST ? slot : 0;
  }

  // An idle handle, most recently used first, so that sequential exchanges
  // find the connection the last one left open; or a new handle joined to
  // the share. nullptr only when libcurl cannot make one.
  CURL* Acquire() EXCLUDES(idle_mu_) {
    {
      MutexLock lock(idle_mu_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share_);
    return handle;
  }

  void Release(CURL* handle) EXCLUDES(idle_mu_) {
    {
      MutexLock lock(idle_mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  // One exchange: GET when `body` is null, else POST of `body` with
  // `extra` headers; a reply body of more than `max_reply` bytes fails it.
  // `head`, unless null, receives the final reply's Date and status.
  Result<std::string> Exchange(const std::string& url,
                               const std::string_view* body,
                               std::span<const HttpHeader> extra,
                               size_t max_reply, HttpReply* head) {
    if (init_ != CURLE_OK) return std::unexpected(CurlError(init_, nullptr, false));
    if (share_ == nullptr) return Fail("curl share init failed");
    CURL* handle = Acquire();
    if (handle == nullptr) return Fail("curl easy init failed");

    // Every exchange starts from libcurl's defaults; the handle keeps only
    // its idle connections and the share.
    curl_easy_reset(handle);
    ReplyBuffer reply(max_reply);
    char detail[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    DateReader date_reader;

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A name lookup that runs out of time is left to its resolver thread
    // instead of waited for: otherwise libcurl joins that thread, and the
    // exchange lasts as long as the system's resolver keeps trying (a
    // minute and more with a name server that never answers), whatever the
    // time limit. The thread ends, and frees what it holds, when the
    // system's lookup returns.
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
#endif
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    // A declared length over the limit fails before any of the body is
    // read; without one, the write callback stops at the limit.
    constexpr auto kMaxOffset = std::numeric_limits<curl_off_t>::max();
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                     max_reply < static_cast<size_t>(kMaxOffset)
                         ? static_cast<curl_off_t>(max_reply)
                         : kMaxOffset);
    if (!options_.user_agent.empty()) {
      curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str());
    }
    if (trust_.kind == TrustStore::Kind::kDirectory) {
      // The trust store looked up in the hashed CA directory: a handshake
      // reads the few certificates its chain needs instead of parsing the
      // whole bundle (about 140 certificates) for every new connection.
      // Same anchors, same checks.
      curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(handle, CURLOPT_CAPATH, trust_.path.c_str());
    } else if (trust_.kind == TrustStore::Kind::kBundle) {
      curl_easy_setopt(handle, CURLOPT_CAINFO, trust_.path.c_str());
      // No CA directory beside the bundle: libcurl keeps the certificate
      // store it parsed from a bundle only when no directory is set. The
      // store is kept with the handle (in the multi handle that its
      // transfers run in, which curl_easy_reset leaves alone), so a new
      // connection of that handle verifies against it instead of parsing
      // the bundle (about 140 certificates, some 30 ms of CPU) again; after
      // a day the next connection reads the bundle afresh, and so does a
      // handle's first. Same anchors, same checks.
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075700
      curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, kBundleKeptSeconds);
#endif
    }
    if (head != nullptr) {
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &DateReader::Line);
      curl_easy_setopt(handle, CURLOPT_HEADERDATA, &date_reader);
    }
    if (body != nullptr) {
      // Each header as given (a custom header replaces libcurl's own of
      // that name), then no "Expect: 100-continue", whatever the body's
      // size.
      bool appended = true;
      const auto append = [&](const std::string& line) {
        curl_slist* more = curl_slist_append(headers, line.c_str());
        if (more == nullptr) appended = false;
        else headers = more;
      };
      for (const HttpHeader& h : extra) {
        if (appended) append(h.name + ": " + h.value);
      }
      if (appended) append("Expect:");
      if (!appended) {
        curl_slist_free_all(headers);
        Release(handle);
        return Fail("out of memory");
      }
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
      // The body's length is declared: the request is never chunked. The
      // bytes stay in the caller's buffer for the whole call.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS,
                       body->data() != nullptr ? body->data() : "");
    }

    CURLcode code = curl_easy_perform(handle);
    // The bytes of the request's header that went out: none when the time
    // limit was met before the request could be sent.
    long request_size = 0;
    if (curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_size) != CURLE_OK) {
      request_size = 1;  // not known: it may have gone out
    }
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;

    // The handle must not keep pointers into this frame while idle.
    curl_easy_reset(handle);
    curl_slist_free_all(headers);
    Release(handle);

    if (code == CURLE_FILESIZE_EXCEEDED ||
        (code == CURLE_WRITE_ERROR && reply.over())) {
      return std::unexpected(ReplyTooLarge(max_reply));
    }
    if (code != CURLE_OK) return std::unexpected(CurlError(code, detail, request_size > 0));
    if (head != nullptr) {
      head->date = std::move(date_reader.date);
      head->status = status;
    }
    return reply.Take();
  }

  const CurlOptions options_;
  CURLcode init_ = CURLE_OK;
  CURLSH* share_ = nullptr;
  TrustStore trust_;  // set once, before any exchange
  // One lock per kind of shared data, as libcurl asks: libcurl takes and
  // lets go of them through Lock and Unlock, around its own data in the
  // share, so they guard no member here and carry no annotation.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu_;
  Mutex idle_mu_;
  std::vector<CURL*> idle_ GUARDED_BY(idle_mu_);  // handles not in an exchange
};

}  // namespace

bool HoldsHashedCertificates(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(d)) {
    if (IsHashedCertificateName(entry->d_name)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::unique_ptr<HttpClient> NewCurlHttpClient(CurlOptions options) {
  return std::make_unique<CurlHttpClient>(std::move(options));
}

}  // namespace vexal
