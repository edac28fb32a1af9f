// Throughput of the Record.List reader beside nlohmann's DOM parse of the
// same bytes: a reply of 3,000 records (about 1 MB), decoded repeatedly.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "vexal/dnspod.h"

namespace {

std::string MakeReply(int records) {
  std::string out =
      R"({"status":{"code":"1","message":"Action completed successful",)"
      R"("created_at":"2024-05-01 10:00:00"},)"
      R"("domain":{"id":"86437592","name":"example.com","punycode":)"
      R"("example.com","grade":"DP_Free","owner":"owner@example.org",)"
      R"("ext_status":"","ttl":600,"min_ttl":600,"dnspod_ns":)"
      R"(["f1g1ns1.dnspod.net","f1g1ns2.dnspod.net"]},)"
      R"("info":{"sub_domains":"3000","record_total":"3000",)"
      R"("records_num":"3000"},"records":[)";
  for (int i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) out += ",";
    out += R"({"id":")" + std::to_string(1'600'000'000 + i) +
           R"(","ttl":"600","value":"10.)" + std::to_string(i / 256 % 256) +
           "." + std::to_string(i % 256) + R"(.1","enabled":"1",)" +
           R"("status":"enable","updated_on":"2024-04-30 12:34:56",)" +
           R"("name":"host-)" + n + R"(","line":"\u9ed8\u8ba4",)" +
           R"("line_id":"0","type":"A","weight":null,"monitor_status":"",)" +
           R"("remark":"record number )" + n + R"( of the benchmark zone",)" +
           R"("use_aqb":"no","mx":"0","hold":"hold","ext":{"tags":[1,2,3]}})";
  }
  return out + "]}";
}

using Clock = std::chrono::steady_clock;

template <typename F>
double Seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string body = MakeReply(3000);
  size_t sink = 0;

  const auto check = vexal::DecodeRecordList(body);
  if (!check || check->Records.size() != 3000) {
    std::fprintf(stderr, "decode failed: %s\n",
                 check ? "wrong count" : check.error().text.c_str());
    return 1;
  }

  std::printf("Record.List reply: %d records, %zu bytes\n", 3000, body.size());
  // The two runs alternate, so that load from other processes falls on both
  // alike; the best run of each is the steadiest figure.
  auto reader = [&] {
    auto list = vexal::DecodeRecordList(body);
    sink += list ? list->Records.size() : 0;
  };
  auto dom = [&] {
    auto doc = nlohmann::json::parse(body);
    sink += doc.size();
  };
  reader();
  dom();
  double total[2] = {0, 0};
  double best[2] = {1e9, 1e9};
  int runs = 0;
  const auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() <
         seconds) {
    const double t[2] = {Seconds(reader), Seconds(dom)};
    for (int k = 0; k < 2; ++k) {
      total[k] += t[k];
      if (t[k] < best[k]) best[k] = t[k];
    }
    ++runs;
  }
  const double mb = static_cast<double>(body.size()) / 1e6;
  std::printf("%d runs each\n", runs);
  std::printf("%-32s %8s %8s\n", "", "best", "mean");
  std::printf("%-32s %8.1f %8.1f MB/s\n", "DecodeRecordList (SAX reader)",
              mb / best[0], mb * runs / total[0]);
  std::printf("%-32s %8.1f %8.1f MB/s\n", "nlohmann::json::parse (DOM)",
              mb / best[1], mb * runs / total[1]);
  std::printf("reader/DOM: best %.2f, mean %.2f\n", best[1] / best[0],
              total[1] / total[0]);
  return sink == 0 ? 1 : 0;
}
