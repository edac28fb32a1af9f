// Benchmark of the libcurl transport: sequential Record.List calls against
// the local stand-in over TLS, through one pooled client and, for contrast,
// through a fresh client per call. Prints exchanges per TLS handshake and
// time per exchange.
//
//   curl_bench [calls]   (default 100)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/standin.h"
#include "testing/test_pki.h"
#include "vexal/curl_http.h"
#include "vexal/provider/legacy.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "13490,6b5976c68aba5b14a0558b77c17c3932";
constexpr char kForm[] =
    "domain=example.com&format=json&login_token=13490%2C6b5976c68aba5b14a0558b77c17c3932";

struct Run {
  int calls = 0;
  int failures = 0;
  int handshakes = 0;
  int resumed = 0;
  std::vector<double> ms;  // per exchange
};

void Print(const char* name, Run run) {
  std::sort(run.ms.begin(), run.ms.end());
  double total = 0;
  for (double m : run.ms) total += m;
  double mean = run.ms.empty() ? 0 : total / static_cast<double>(run.ms.size());
  double median = run.ms.empty() ? 0 : run.ms[run.ms.size() / 2];
  double worst = run.ms.empty() ? 0 : run.ms.back();
  std::printf("%-22s %4d calls  %2d failed  %3d handshakes (%3d resumed)  "
              "%6.1f exchanges/handshake  mean %.2f ms  median %.2f ms  max %.2f ms\n",
              name, run.calls, run.failures, run.handshakes, run.resumed,
              run.handshakes > 0 ? run.calls / static_cast<double>(run.handshakes) : 0.0,
              mean, median, worst);
}

// `calls` sequential Record.List posts; `fresh` makes a new client for each.
Run Measure(testing_support::Standin& server, const std::string& ca_file, int calls, bool fresh) {
  vexal::CurlOptions options{std::chrono::milliseconds(10'000), vexal::DefaultUserAgent(),
                             ca_file};
  int handshakes_before = server.Handshakes();
  int resumed_before = server.ResumedHandshakes();
  auto pooled = vexal::NewCurlHttpClient(options);
  std::string url = server.BaseUrl() + "/Record.List";
  Run run;
  run.calls = calls;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    auto reply = fresh ? vexal::NewCurlHttpClient(options)->Post(
                             url, "application/x-www-form-urlencoded", kForm, vexal::kApiReplyLimit)
                       : pooled->Post(url, "application/x-www-form-urlencoded", kForm,
                                      vexal::kApiReplyLimit);
    run.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply || reply->find("\"code\":\"1\"") == std::string::npos) {
      if (run.failures++ == 0) {
        std::fprintf(stderr, "call %d failed: %s\n", i,
                     reply ? reply->substr(0, 200).c_str() : reply.error().text.c_str());
      }
    }
  }
  run.handshakes = server.Handshakes() - handshakes_before;
  run.resumed = server.ResumedHandshakes() - resumed_before;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 100;
  if (calls <= 0) {
    std::fprintf(stderr, "usage: curl_bench [calls]\n");
    return 2;
  }
  auto pki = testing_support::TestPki::Create("vexal bench CA");
  if (!pki) {
    std::fprintf(stderr, "%s\n", pki.error().text.c_str());
    return 1;
  }
  auto cert = (*pki)->IssueServer("server", {"localhost"}, {"127.0.0.1"});
  if (!cert) {
    std::fprintf(stderr, "%s\n", cert.error().text.c_str());
    return 1;
  }
  testing_support::Options options;
  options.cert_file = cert->cert_file;
  options.key_file = cert->key_file;
  options.token = kToken;
  testing_support::Standin server(options);
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().text.c_str());
    return 1;
  }
  std::vector<testing_support::Json> records;
  for (int i = 0; i < 10; ++i) {
    records.push_back(testing_support::MakeRecord(std::to_string(1000 + i), "host" + std::to_string(i),
                                          "A", "192.0.2." + std::to_string(i + 1)));
  }
  server.SetZone("example.com", records);

  std::printf("%d sequential POST /Record.List over TLS to the stand-in on %s\n", calls,
              server.BaseUrl().c_str());
  Run pooled = Measure(server, (*pki)->ca_file(), calls, false);
  Run fresh = Measure(server, (*pki)->ca_file(), calls, true);
  Print("one pooled client", pooled);
  Print("fresh client per call", fresh);
  return pooled.failures + fresh.failures == 0 ? 0 : 1;
}
