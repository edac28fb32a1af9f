// A scripted HttpClient for tests: replies per URL, every request recorded.
#ifndef TESTING_FAKE_HTTP_CLIENT_H_
#define TESTING_FAKE_HTTP_CLIENT_H_

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/http.h"

namespace vexal {

// Thread-safe. Replies are scripted per URL: each request takes the next
// scripted reply of its URL, and the last one is repeated once the script
// runs out. A URL with a handler answers through the handler instead (called
// without the lock held, so it may block). A URL with neither fails with
// "fake: no reply for <url>".
class FakeHttpClient : public vexal::HttpClient {
 public:
  struct Request {
    std::string method;        // "GET" or "POST"
    std::string url;
    std::string content_type;  // empty for GET
    std::string body;          // empty for GET
    bool operator==(const Request&) const = default;
  };
  using Reply = vexal::Result<std::string>;
  using Handler = std::function<Reply(const Request&)>;

  // Appends `replies` to the script of `url`.
  void Script(const std::string& url, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    auto& script = scripts_[url];
    for (auto& r : replies) script.push_back(std::move(r));
  }
  // Answers every request to `url` with the body `body`.
  void Respond(const std::string& url, std::string body) {
    Script(url, {Reply(std::move(body))});
  }
  // Answers every request to `url` through `handler`.
  void Handle(const std::string& url, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[url] = std::move(handler);
  }

  // Every request so far, in the order they arrived.
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests so far to `url`.
  std::vector<Request> RequestsTo(std::string_view url) const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.url == url) out.push_back(r);
    }
    return out;
  }

  // A reply body over `max_reply` bytes fails as the transport fails it.
  Reply Get(const std::string& url, size_t max_reply) override {
    return Limit(Serve(Request{"GET", url, "", ""}), max_reply);
  }
  Reply Post(const std::string& url, std::string_view content_type,
             std::string_view body, size_t max_reply) override {
    return Limit(Serve(Request{"POST", url, std::string(content_type),
                               std::string(body)}),
                 max_reply);
  }

 private:
  static Reply Limit(Reply reply, size_t max_reply) {
    if (reply && reply->size() > max_reply) {
      return std::unexpected(vexal::ReplyTooLarge(max_reply));
    }
    return reply;
  }

  Reply Serve(const Request& request) {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (auto h = handlers_.find(request.url); h != handlers_.end()) {
        handler = h->second;
      } else {
        auto s = scripts_.find(request.url);
        if (s == scripts_.end() || s->second.empty()) {
          return vexal::Fail("fake: no reply for " + request.url);
        }
        Reply reply = s->second.front();
        if (s->second.size() > 1) s->second.pop_front();
        return reply;
      }
    }
    return handler(request);
  }

  mutable std::mutex mu_;  // guards everything below
  std::vector<Request> requests_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::map<std::string, Handler> handlers_;
};

}  // namespace vexal

#endif  // TESTING_FAKE_HTTP_CLIENT_H_
