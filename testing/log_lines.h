// The messages vexal logs for a cycle's outcomes, spelt out independently of
// the program for the tests that read its output: without the time stamp
// and the newline.
#ifndef TESTING_LOG_LINES_H_
#define TESTING_LOG_LINES_H_

#include <string>

namespace testing_support {

// The address has not changed since the last cycle.
inline std::string UnchangedLine(const std::string& ip) {
  return "公网IP：" + ip + "，没有变化";
}

// One host's outcome: `host` is "<prefix>.<domain>".
inline std::string HostLine(const std::string& ip, const std::string& host,
                            bool updated) {
  return "公网IP：" + ip + "，域名记录：" + host +
         (updated ? "，刷新成功" : "，刷新失败");
}
inline std::string UpdatedLine(const std::string& ip, const std::string& host) {
  return HostLine(ip, host, true);
}
inline std::string FailedLine(const std::string& ip, const std::string& host) {
  return HostLine(ip, host, false);
}

// DNSPod refused or limited the account with `code`: no request for
// `minutes` minutes.
inline std::string HoldLine(const std::string& code, int minutes) {
  return "DNSPod拒绝请求（代码：" + code + "），暂停请求" +
         std::to_string(minutes) + "分钟";
}

// The queue of notification target `label` overflowed: `count` of its
// oldest notifications were dropped.
inline std::string NotifyOverflowLine(const std::string& label, int count) {
  return "通知目标" + label + "的队列已满，丢弃了" + std::to_string(count) + "条最早的通知";
}

// A notification to target `label` failed twice (`reason`) and was dropped.
inline std::string NotifyDroppedLine(const std::string& label, const std::string& reason) {
  return "通知目标" + label + "重试后仍发送失败（" + reason + "），已丢弃一条通知";
}

}  // namespace testing_support

#endif  // TESTING_LOG_LINES_H_
