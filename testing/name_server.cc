#include "testing/name_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

namespace testing_support {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// The question of `query`: its name (lower case, labels joined by dots),
// type, class and where it ends; nullopt when it is not one plain question.
struct Question {
  std::string name;
  uint16_t type;
  uint16_t klass;
  size_t end;
};
std::optional<Question> ReadQuestion(const unsigned char* q, size_t size) {
  if (size < 12 || Get16(q + 4) != 1) return std::nullopt;
  Question out{};
  size_t at = 12;
  while (true) {
    if (at >= size) return std::nullopt;
    const size_t length = q[at++];
    if (length == 0) break;
    if (length > 63 || at + length > size) return std::nullopt;
    if (!out.name.empty()) out.name.push_back('.');
    for (size_t i = 0; i < length; ++i) {
      out.name.push_back(static_cast<char>(std::tolower(q[at + i])));
    }
    at += length;
  }
  if (at + 4 > size) return std::nullopt;
  out.type = Get16(q + at);
  out.klass = Get16(q + at + 2);
  out.end = at + 4;
  return out;
}

}  // namespace

vexal::Result<std::unique_ptr<NameServer>> NameServer::Start(
    const std::string& address, const std::map<std::string, std::vector<std::string>>& names) {
  std::unique_ptr<NameServer> server(new NameServer());
  server->names_ = names;
  server->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (server->fd_ < 0) return vexal::Fail("cannot make the name server's socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      bind(server->fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return vexal::Fail("cannot bind the name server to " + address + ":53");
  }
  if (pipe2(server->stop_, O_CLOEXEC) != 0) return vexal::Fail("cannot make a pipe");
  server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  return server;
}

NameServer::~NameServer() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!write(stop_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::vector<std::string> NameServer::Asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

void NameServer::Serve() {
  unsigned char query[512];
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const ssize_t got = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                                 &from_size);
    if (got <= 0) continue;
    const auto question = ReadQuestion(query, static_cast<size_t>(got));
    if (!question) continue;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(question->name);
    }
    std::string records;
    uint16_t count = 0;
    const auto found = names_.find(question->name);
    if (found != names_.end() && question->klass == kClassIn) {
      for (const std::string& text : found->second) {
        unsigned char bytes[16];
        uint16_t size = 0;
        if (question->type == kTypeA && inet_pton(AF_INET, text.c_str(), bytes) == 1) size = 4;
        if (question->type == kTypeAaaa && inet_pton(AF_INET6, text.c_str(), bytes) == 1) size = 16;
        if (size == 0) continue;
        Put16(records, 0xc00c);  // the name: that of the question, at offset 12
        Put16(records, question->type);
        Put16(records, kClassIn);
        Put16(records, 0);
        Put16(records, 60);  // time to live: 60 s
        Put16(records, size);
        records.append(reinterpret_cast<const char*>(bytes), size);
        ++count;
      }
    }
    std::string reply(reinterpret_cast<const char*>(query), 2);  // the id
    // A reply, recursion desired (as asked) and available; "no such name"
    // for an unknown one.
    Put16(reply, static_cast<uint16_t>(0x8000 | (query[2] & 0x01) << 8 | 0x0080 |
                                       (found == names_.end() ? 3 : 0)));
    Put16(reply, 1);
    Put16(reply, count);
    Put16(reply, 0);
    Put16(reply, 0);
    reply.append(reinterpret_cast<const char*>(query) + 12, question->end - 12);
    reply += records;
    (void)!sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                  from_size);
  }
}

}  // namespace testing_support
