// Carrying notifications to the targets of the [notify<label>] sections:
// each target with a queue and a sender of its own, so that a dead, slow or
// blocking target holds up neither an update nor another target.
#ifndef VEXAL_DELIVERY_H_
#define VEXAL_DELIVERY_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vexal/clock.h"
#include "vexal/http.h"
#include "vexal/logger.h"
#include "vexal/notification.h"
#include "vexal/notify_target.h"
#include "vexal/program_runner.h"

namespace vexal {

// One target and what carries to it.
struct DeliveryTarget {
  NotifyTarget target;
  // A URL target's own client, so that its exchanges ride one kept
  // connection; null for a program target. Must outlive the Delivery.
  HttpClient* http = nullptr;
};

// The NotificationSink of the program. Post puts the notification in the
// queue of each target whose events take it and returns: it takes each
// target's lock only to queue, and never waits for a sender, the log or
// the network. A queue holds kQueueLimit notifications; one more drops the
// oldest, and the drops are counted: the target's sender logs them before
// it sends the next one, as one line
// "通知目标<label>的队列已满，丢弃了<n>条最早的通知".
//
// Each target has one sender, a thread started by its first notification,
// which sends one notification at a time, in order: a URL target's request
// (FillRequest) through its client, whose time limit bounds the exchange (a
// reply of kReplyLimit bytes at most; a status of 400 or more fails it);
// a program target's program (FillArguments, NotificationEnvironment)
// through the runner, whose limit bounds it (any exit but status 0 fails
// it). A failed one is tried once more kRetryDelay later (on `clock`),
// then dropped with the line
// "通知目标<label>重试后仍发送失败（<reason>），已丢弃一条通知", the reason
// being "HTTP状态码<n>", "超时" (the time limit), "传输失败" (any other
// error of the transport, whose text may name the URL's host and is not
// logged), "退出状态<n>", "被信号<n>终止", "超时被终止" or "无法启动". No
// line ever holds a URL, a body or an argument: they may hold keys.
//
// Thread-safe. `runner`, `clock` and `logger` must outlive it. The
// destructor stops the senders: each ends once what it is doing (an
// exchange, a program, a retry's wait) is over; what is still queued is
// dropped. The program never destroys its Delivery: it ends with the
// process, whatever the senders are doing.
class Delivery : public NotificationSink {
 public:
  static constexpr size_t kQueueLimit = 64;
  static constexpr std::chrono::seconds kRetryDelay{30};
  static constexpr size_t kReplyLimit = 64 * 1024;

  Delivery(std::vector<DeliveryTarget> targets, ProgramRunner& runner, Clock& clock,
           Logger& logger);
  ~Delivery() override;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  void Post(const Notification& notification) override;

 private:
  struct Target;
  // The sender's thread: Send of the Target it is given.
  static void* RunSender(void* target);
  // Starts the sender of `target`; false when no thread could be made
  // (the next Post tries again).
  static bool StartSender(Target* target);
  void Send(Target& target);
  // "" when `n` reached `target`; else the reason it did not.
  std::string Attempt(const Target& target, const Notification& n);

  ProgramRunner& runner_;
  Clock& clock_;
  Logger& logger_;
  std::vector<std::unique_ptr<Target>> targets_;
};

}  // namespace vexal

#endif  // VEXAL_DELIVERY_H_
