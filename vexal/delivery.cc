/*
 * Gives each target a mutex-guarded queue and one thread that empties it. Post filters by event,
 * queues a copy under the target's lock, starts the thread if there is none yet and wakes it. Send
 * takes the front entry, unlocks and calls Attempt, which runs a program or makes an HTTP exchange
 * and returns an empty string or the reason it failed. Stopping uses two flags for each target:
 * one read under the lock, one read without it between attempts.
 */
#include "vexal/delivery.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>

#include "vexal/mutex.h"
#include "vexal/schedule.h"

namespace vexal {

struct Delivery::Target {
  Target(Delivery& d, DeliveryTarget t) : delivery(d), config(std::move(t.target)), http(t.http) {}

  Delivery& delivery;
  const NotifyTarget config;
  HttpClient* const http;

  Mutex mu;  // never held across a send, a wait or a log line
  CondVar queued_cv;  // the queue grew, or stopping
  std::deque<Notification> queue GUARDED_BY(mu);
  uint64_t dropped GUARDED_BY(mu) = 0;  // since the last overflow line
  bool stopping GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  pthread_t thread{};  // set once, under mu, when started is
  std::atomic<bool> quit{false};  // stopping, read without the lock between attempts
};

namespace {

std::string ProgramReason(const ProgramExit& exit) {
  switch (exit.kind) {
    case ProgramExit::Kind::kExited:
      return "退出状态" + std::to_string(exit.value);
    case ProgramExit::Kind::kSignaled:
      return "被信号" + std::to_string(exit.value) + "终止";
    case ProgramExit::Kind::kTimedOut:
      return "超时被终止";
    case ProgramExit::Kind::kNotStarted:
      return "无法启动";
  }
  // Reached only if kind holds none of the four values above.
  return "无法启动";
}

}  // namespace

void* Delivery::RunSender(void* target) {
  auto* t = static_cast<Target*>(target);
  t->delivery.Send(*t);
  return nullptr;
}

bool Delivery::StartSender(Target* t) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool started = pthread_attr_setstacksize(&attr, kCycleStackSize) == 0 &&
                       pthread_create(&t->thread, &attr, RunSender, t) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

Delivery::Delivery(std::vector<DeliveryTarget> targets, ProgramRunner& runner, Clock& clock,
                   Logger& logger)
    : runner_(runner), clock_(clock), logger_(logger) {
  targets_.reserve(targets.size());
  // No thread starts here. Each Target sits on the heap so that its address stays fixed: its
  // thread will hold a raw pointer to it.
  for (DeliveryTarget& t : targets) targets_.push_back(std::make_unique<Target>(*this, std::move(t)));
}

Delivery::~Delivery() {
  for (const auto& t : targets_) {
    // A sender asleep before a retry sees this on waking and skips the second attempt.
    t->quit.store(true);
    bool started = false;
    pthread_t thread{};
    {
      MutexLock lock(t->mu);
      t->stopping = true;
      started = t->started;
      thread = t->thread;
    }
    t->queued_cv.NotifyAll();
    // Joined with the lock released, because the sender must take it to see stopping and return.
    if (started) pthread_join(thread, nullptr);
  }
}

void Delivery::Post(const Notification& notification) {
  for (const auto& t : targets_) {
    if ((t->config.Events & EventBit(notification.event)) == 0) continue;
    {
      MutexLock lock(t->mu);
      if (t->stopping) continue;
      if (t->queue.size() >= kQueueLimit) {
        t->queue.pop_front();
        ++t->dropped;
      }
      try {
        t->queue.push_back(notification);
      } catch (...) {
        ++t->dropped;  // no memory for it: dropped and counted like the oldest
      }
      // Done under the lock, so two Posts cannot start two threads; the new thread waits in Send
      // until this Post lets go. On failure the notification stays queued.
      if (!t->started) t->started = StartSender(t.get());
    }
    t->queued_cv.NotifyOne();
  }
}

void Delivery::Send(Target& t) {
  const std::string name = "通知目标" + t.config.Label;
  MutexLock lock(t.mu);
  for (;;) {
    while (t.queue.empty() && !t.stopping) t.queued_cv.Wait(t.mu);
    // Tested before the queue is read, so entries left at shutdown are not sent.
    if (t.stopping) return;
    // Moved out under the lock: once it is released, Post may pop the front itself.
    Notification n = std::move(t.queue.front());
    t.queue.pop_front();
    // Read and reset in one locked step; drops during this attempt count towards the next line.
    const uint64_t dropped = std::exchange(t.dropped, 0);
    lock.Unlock();
    try {
      if (dropped > 0) {
        logger_.Print(name + "的队列已满，丢弃了" + std::to_string(dropped) + "条最早的通知\n");
      }
      std::string reason = Attempt(t, n);
      if (!reason.empty() && !t.quit.load()) {
        clock_.SleepUntil(clock_.Now() + kRetryDelay);
        if (!t.quit.load()) {
          reason = Attempt(t, n);
          if (!reason.empty()) {
            logger_.Print(name + "重试后仍发送失败（" + reason + "），已丢弃一条通知\n");
          }
        }
      }
    } catch (...) {
      // No memory to fill or send it: this notification is lost, the
      // sender goes on with the next.
    }
    lock.Lock();
  }
}

std::string Delivery::Attempt(const Target& t, const Notification& n) {
  if (t.config.Url.empty()) {
    const std::vector<std::string> args = FillArguments(t.config, n);
    const std::vector<std::string> env = NotificationEnvironment(n);
    const ProgramExit exit = runner_.Run(t.config.Command, args, env);
    return exit.ok() ? "" : ProgramReason(exit);
  }
  if (t.http == nullptr) return "传输失败";
  const FilledRequest request = FillRequest(t.config, n);
  Result<HttpReply> reply;
  if (request.post) {
    const HttpHeader type{"Content-Type", request.content_type};
    reply = t.http->PostWithHeaders(request.url, std::span(&type, 1), request.body, kReplyLimit);
  } else {
    reply = t.http->GetReply(request.url, kReplyLimit);
  }
  if (!reply) return IsTimedOut(reply.error()) ? "超时" : "传输失败";
  // 399 counts as delivered, while 404 gives "HTTP状态码404".
  if (reply->status >= 400) return "HTTP状态码" + std::to_string(reply->status);
  return "";
}

}  // namespace vexal
