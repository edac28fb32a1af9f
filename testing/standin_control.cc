#include "testing/standin_control.h"

#include <httplib.h>

namespace testing_support {

using vexal::Fail;

namespace {

void Reply(httplib::Response& res, int status, const Json& json) {
  res.status = status;
  res.set_content(json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                  "application/json");
}

void Done(httplib::Response& res) { Reply(res, 200, Json{{"ok", true}}); }

void Refuse(httplib::Response& res, const std::string& error) {
  Reply(res, 400, Json{{"error", error}});
}

// Parses a request body as JSON, or answers 400 and returns nullopt.
std::optional<Json> BodyJson(const httplib::Request& req, httplib::Response& res) {
  Json json = Json::parse(req.body, nullptr, false);
  if (json.is_discarded()) {
    Refuse(res, "the body is not JSON");
    return std::nullopt;
  }
  return json;
}

Json RequestJson(const RecordedRequest& req) {
  Json headers = Json::array();
  for (const auto& [name, value] : req.headers) headers.push_back({name, value});
  return Json{{"method", req.method},   {"target", req.target},
              {"path", req.path},       {"headers", headers},
              {"body", req.body},       {"connection", req.connection}};
}

}  // namespace

ControlServer::ControlServer(Standin& standin) : standin_(standin) {}

ControlServer::~ControlServer() { Stop(); }

Status ControlServer::Start(const std::string& host, int port) {
  if (server_) return Fail("the control listener is already started");
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& s = *server_;
  Standin& standin = standin_;
  // One request per connection: a script's idle connection never holds
  // Stop up.
  s.set_keep_alive_max_count(1);

  s.Get("/control/requests", [&standin](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const auto& req : standin.Requests()) list.push_back(RequestJson(req));
    Reply(res, 200, list);
  });
  s.Post("/control/requests/clear", [&standin](const httplib::Request&, httplib::Response& res) {
    standin.ClearRequests();
    Done(res);
  });
  s.Get("/control/stats", [&standin](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200,
          Json{{"handshakes", standin.Handshakes()},
               {"resumed", standin.ResumedHandshakes()},
               {"requests", standin.Requests().size()}});
  });
  s.Post("/control/echo", [&standin](const httplib::Request& req, httplib::Response& res) {
    standin.SetEchoText(req.body);
    Done(res);
  });
  s.Post("/control/token", [&standin](const httplib::Request& req, httplib::Response& res) {
    standin.SetToken(req.body);
    Done(res);
  });
  s.Post("/control/secret", [&standin](const httplib::Request& req, httplib::Response& res) {
    auto json = BodyJson(req, res);
    if (!json) return;
    if (!json->is_object() || !json->contains("id") || !(*json)["id"].is_string() ||
        !json->contains("key") || !(*json)["key"].is_string()) {
      return Refuse(res, "expected {\"id\": text, \"key\": text}");
    }
    standin.SetSecret((*json)["id"].get<std::string>(), (*json)["key"].get<std::string>());
    Done(res);
  });
  s.Post("/control/clock", [&standin](const httplib::Request& req, httplib::Response& res) {
    auto json = BodyJson(req, res);
    if (!json) return;
    if (!json->is_object() || !json->contains("offset_s") ||
        !(*json)["offset_s"].is_number_integer()) {
      return Refuse(res, "expected {\"offset_s\": integer}");
    }
    standin.SetClockOffset(std::chrono::seconds((*json)["offset_s"].get<long long>()));
    Done(res);
  });
  s.Get("/control/zones", [&standin](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, standin.Zones());
  });
  s.Post("/control/zones", [&standin](const httplib::Request& req, httplib::Response& res) {
    auto json = BodyJson(req, res);
    if (!json) return;
    if (auto set = standin.SetZones(*json); !set) return Refuse(res, set.error().text);
    Done(res);
  });
  s.Post("/control/record", [&standin](const httplib::Request& req, httplib::Response& res) {
    auto json = BodyJson(req, res);
    if (!json) return;
    if (!json->is_object() || !json->contains("domain") || !(*json)["domain"].is_string() ||
        !json->contains("record") || !(*json)["record"].is_object()) {
      return Refuse(res, "expected {\"domain\": text, \"record\": object}");
    }
    standin.SetRecord((*json)["domain"].get<std::string>(), (*json)["record"]);
    Done(res);
  });
  s.Post("/control/lag", [&standin](const httplib::Request& req, httplib::Response& res) {
    auto json = BodyJson(req, res);
    if (!json) return;
    if (!json->is_object() || !json->contains("ms") || !(*json)["ms"].is_number_integer() ||
        (*json)["ms"].get<long long>() < 0) {
      return Refuse(res, "expected {\"ms\": integer >= 0}");
    }
    standin.SetListingLag(std::chrono::milliseconds((*json)["ms"].get<long long>()));
    Done(res);
  });
  s.Post("/control/fault", [&standin](const httplib::Request& req, httplib::Response& res) {
    auto json = BodyJson(req, res);
    if (!json) return;
    if (!json->is_object() || !json->contains("path") || !(*json)["path"].is_string()) {
      return Refuse(res, "a fault needs a \"path\"");
    }
    auto fault = Fault::FromJson(*json);
    if (!fault) return Refuse(res, fault.error().text);
    standin.InjectFault((*json)["path"].get<std::string>(), *fault);
    Done(res);
  });
  s.Post("/control/faults/clear", [&standin](const httplib::Request&, httplib::Response& res) {
    standin.ClearFaults();
    Done(res);
  });

  if (port == 0) {
    port_ = s.bind_to_any_port(host);
  } else {
    port_ = s.bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) {
    server_.reset();
    return Fail("cannot listen on " + host + ":" + std::to_string(port));
  }
  thread_ = StartAcceptLoop(*server_);
  return {};
}

void ControlServer::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace testing_support
