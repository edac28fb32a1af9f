// A plain-HTTP control listener for a running Standin, so that a script can
// drive it from outside the process. Every reply is JSON; a refused call
// answers 400 with {"error": text}, a done one 200 with {"ok": true}.
//
//   GET  /control/requests        the recorded requests, oldest first:
//                                 [{"method", "target", "path",
//                                   "headers": [[name, value], ...],
//                                   "body", "connection"}, ...]
//                                 ("body" with invalid UTF-8 replaced)
//   POST /control/requests/clear  forget the recorded requests
//   GET  /control/stats           {"handshakes", "resumed", "requests"}
//   POST /control/echo            body: the new echo text, raw
//   POST /control/token           body: the new login token, raw
//   POST /control/secret          body: {"id": SecretId, "key": SecretKey};
//                                 API 3.0 takes that pair's signatures
//   POST /control/clock           body: {"offset_s": n}; the stand-in's
//                                 clock is the system clock plus n seconds
//   GET  /control/zones           {"domain": [record, ...], ...}
//   POST /control/zones           body: the same form; replaces all zones
//   POST /control/record          body: {"domain": d, "record": {...}};
//                                 replaces the record with its "id" or
//                                 appends it
//   POST /control/lag             body: {"ms": n}; each record made from
//                                 now on stays out of the listings for n
//                                 milliseconds
//   POST /control/fault           body: {"path": p, "kind": ..., ...}, see
//                                 Fault::FromJson
//   POST /control/faults/clear    remove every fault
#ifndef TESTING_STANDIN_CONTROL_H_
#define TESTING_STANDIN_CONTROL_H_

#include <memory>
#include <string>
#include <thread>

#include "testing/standin.h"

namespace httplib {
class Server;
}

namespace testing_support {

class ControlServer {
 public:
  // `standin` must outlive the control server.
  explicit ControlServer(Standin& standin);
  ~ControlServer();  // Stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on `host`:`port` (0: any free port) on a thread of its own.
  Status Start(const std::string& host, int port);
  void Stop();
  int port() const { return port_; }

 private:
  Standin& standin_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testing_support

#endif  // TESTING_STANDIN_CONTROL_H_
