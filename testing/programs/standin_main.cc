// standin_server: the local stand-in of the DNSPod API and of the echo
// service as a program of its own, for end-to-end tests and demos. It
// serves HTTPS until SIGINT or SIGTERM, and a plain-HTTP control listener on
// 127.0.0.1 (see testing/standin_control.h).
//
//   standin_server [--listen ADDR] [--port N] [--control-port N]
//                  [--cert FILE --key FILE | --pki-dir DIR [--san NAME]...]
//                  [--token TEXT] [--zones FILE] [--echo TEXT]
//                  [--keep-alive SECONDS] [--secret ID:KEY]...
//                  [--clock-offset SECONDS]
//
// --pki-dir makes a throw-away CA ("ca.pem") and a server certificate
// ("server.pem", "server-key.pem") for the --san names (host names or IP
// addresses; default localhost and 127.0.0.1) in DIR. --zones reads
// {"domain": [record, ...], ...}. --secret adds a SecretId and SecretKey
// whose API 3.0 signatures it takes (the first one given replaces the
// built-in pair); --clock-offset moves its clock. Once both listeners run
// it prints one
// line to standard output:
//   standin https://ADDR:PORT control http://127.0.0.1:PORT ca FILE
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/standin.h"
#include "testing/standin_control.h"
#include "testing/test_pki.h"

namespace {

int Usage(const std::string& problem) {
  std::cerr << "standin_server: " << problem << "\n"
            << "usage: standin_server [--listen ADDR] [--port N] [--control-port N]\n"
            << "         [--cert FILE --key FILE | --pki-dir DIR [--san NAME]...]\n"
            << "         [--token TEXT] [--zones FILE] [--echo TEXT] [--keep-alive SECONDS]\n"
            << "         [--secret ID:KEY]... [--clock-offset SECONDS]\n";
  return 2;
}

bool IsIpAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool ParsePort(const std::string& text, int& port) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::Options options;
  options.port = 8443;
  int control_port = 8444;
  std::string pki_dir, zones_file;
  std::vector<std::string> sans;
  std::string ca_file;
  bool secrets_given = false;

  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string value;
    if (auto eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage("missing value for " + flag);
    }
    if (flag == "--listen") {
      options.host = value;
    } else if (flag == "--port") {
      if (!ParsePort(value, options.port)) return Usage("bad port " + value);
    } else if (flag == "--control-port") {
      if (!ParsePort(value, control_port)) return Usage("bad port " + value);
    } else if (flag == "--cert") {
      options.cert_file = value;
    } else if (flag == "--key") {
      options.key_file = value;
    } else if (flag == "--pki-dir") {
      pki_dir = value;
    } else if (flag == "--san") {
      sans.push_back(value);
    } else if (flag == "--token") {
      options.token = value;
    } else if (flag == "--zones") {
      zones_file = value;
    } else if (flag == "--echo") {
      options.echo_text = value;
    } else if (flag == "--secret") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
        return Usage("--secret takes ID:KEY");
      }
      if (!secrets_given) options.secrets.clear();
      secrets_given = true;
      options.secrets[value.substr(0, colon)] = value.substr(colon + 1);
    } else if (flag == "--clock-offset") {
      char* end = nullptr;
      const long long offset = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') return Usage("bad clock offset " + value);
      options.clock_offset = std::chrono::seconds(offset);
    } else if (flag == "--keep-alive") {
      options.keep_alive = std::chrono::seconds(std::atoi(value.c_str()));
    } else {
      return Usage("unknown flag " + flag);
    }
  }

  if (!pki_dir.empty()) {
    if (!options.cert_file.empty() || !options.key_file.empty()) {
      return Usage("--pki-dir makes its own certificate; drop --cert and --key");
    }
    if (sans.empty()) sans = {"localhost", "127.0.0.1"};
    std::vector<std::string> names, ips;
    for (const auto& san : sans) (IsIpAddress(san) ? ips : names).push_back(san);
    auto pki = testing_support::TestPki::CreateIn(pki_dir, "vexal stand-in CA");
    if (!pki) return Usage(pki.error().text);
    auto cert = (*pki)->IssueServer("server", names, ips);
    if (!cert) return Usage(cert.error().text);
    options.cert_file = cert->cert_file;
    options.key_file = cert->key_file;
    ca_file = (*pki)->ca_file();
  } else if (options.cert_file.empty() || options.key_file.empty()) {
    return Usage("give --cert and --key, or --pki-dir");
  }

  testing_support::Standin server(options);
  if (!zones_file.empty()) {
    std::ifstream in(zones_file);
    std::stringstream text;
    text << in.rdbuf();
    testing_support::Json zones = testing_support::Json::parse(text.str(), nullptr, false);
    if (!in || zones.is_discarded()) return Usage("cannot read zones from " + zones_file);
    if (auto set = server.SetZones(zones); !set) return Usage(set.error().text);
  }

  // Signals are taken by sigwait below, not by a handler: block them before
  // any thread starts so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (auto started = server.Start(); !started) return Usage(started.error().text);
  testing_support::ControlServer control(server);
  if (auto started = control.Start("127.0.0.1", control_port); !started) {
    return Usage(started.error().text);
  }
  std::printf("standin %s control http://127.0.0.1:%d ca %s\n", server.BaseUrl().c_str(),
              control.port(), ca_file.empty() ? "-" : ca_file.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  control.Stop();
  server.Stop();
  return 0;
}
