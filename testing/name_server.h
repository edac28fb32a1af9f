// A name server on a loopback address of a private network, for the
// black-box tests: it answers A and AAAA questions over UDP (port 53) for
// the names it is given, from a thread of its own, and records each name
// asked. Every other question gets an answer without records ("no such
// data"); a name it does not know, "no such name". A few lines of DNS
// (RFC 1035), no more: one question per message, no compression in the
// questions, no TCP, no EDNS.
#ifndef TESTING_NAME_SERVER_H_
#define TESTING_NAME_SERVER_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexal/error.h"

namespace testing_support {

class NameServer {
 public:
  // Listens on `address` (IPv4 text), port 53, answering for `names`: each
  // name (lower case, no final dot) with its addresses, IPv4 or IPv6 text.
  static vexal::Result<std::unique_ptr<NameServer>> Start(
      const std::string& address, const std::map<std::string, std::vector<std::string>>& names);
  // Stops the thread and closes the socket.
  ~NameServer();

  // The names asked so far (lower case), in order, one per question.
  // Thread-safe.
  std::vector<std::string> Asked() const;

 private:
  NameServer() = default;
  void Serve();

  int fd_ = -1;
  int stop_[2] = {-1, -1};  // a pipe: written to end Serve
  std::map<std::string, std::vector<std::string>> names_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace testing_support

#endif  // TESTING_NAME_SERVER_H_
