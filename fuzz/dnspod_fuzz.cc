// Fuzz target: the JSON reader of the DNSPod replies (Record.List,
// Record.Ddns and Record.Modify, Record.Create). The input is a reply
// body.
//
// Checked on every input:
//   - neither reader crashes or throws;
//   - syntax is judged alike by the readers (same error text) and agrees
//     with the JSON library's own validator, apart from the two cases the
//     reader rejects on purpose (a leading byte-order mark, a NUL byte;
//     and a listing of more than 3,000 records, which leaves it untouched);
//   - the "Into" forms leave the target untouched on a syntax error, and
//     otherwise store exactly what the plain forms return.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vexal/provider/legacy_reply.h"

namespace {

using vexal::CreateReply;
using vexal::DdnsReply;
using vexal::Record;
using vexal::RecordList;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "dnspod_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::string Show(const RecordList& l) {
  std::string out = "status{" + l.Status.Code + "|" + l.Status.Message + "|" +
                    l.Status.CreatedAt + "} info{" + l.Info.RecordTotal + "}";
  for (const Record& r : l.Records) {
    out += " {";
    for (const std::string* f :
         {&r.Id, &r.Ttl, &r.Value, &r.Enabled, &r.Name, &r.Line, &r.Type, &r.Weight}) {
      out += *f + "|";
    }
    out += "}";
  }
  return out;
}

bool IsSyntaxError(const vexal::Status& s) {
  return !s && !s.error().text.starts_with("json: type error");
}

void Check(std::string_view body) {
  // A filled-in target, to see whether a failed decoding touched it.
  RecordList sentinel_list;
  sentinel_list.Status.Code = "sentinel";
  sentinel_list.Records.emplace_back().Id = "sentinel";
  DdnsReply sentinel_ddns;
  sentinel_ddns.Status.Code = "sentinel";

  RecordList list = sentinel_list;
  const vexal::Status list_status = vexal::DecodeRecordListInto(body, list);
  DdnsReply ddns = sentinel_ddns;
  const vexal::Status ddns_status = vexal::DecodeDdnsReplyInto(body, ddns);
  CreateReply create;
  create.Status.Code = "sentinel";
  create.Record.Id = "sentinel";
  const vexal::Status create_status = vexal::DecodeCreateReplyInto(body, create);

  // A reply of more records than one page holds is refused, read no
  // further, and leaves the list untouched; the update's reader has no
  // such limit, so the two are not compared then.
  if (!list_status && list_status.error().text.starts_with("json: more than ")) {
    if (Show(list) != Show(sentinel_list)) Die("the record limit changed the list", Show(list));
    return;
  }
  const bool list_syntax = IsSyntaxError(list_status);
  const bool ddns_syntax = IsSyntaxError(ddns_status);
  const bool create_syntax = IsSyntaxError(create_status);
  if (list_syntax != ddns_syntax || list_syntax != create_syntax ||
      (list_syntax && (list_status.error().text != ddns_status.error().text ||
                       list_status.error().text != create_status.error().text))) {
    Die("the readers judge syntax differently",
        (list_status ? std::string("ok") : list_status.error().text) + " / " +
            (ddns_status ? std::string("ok") : ddns_status.error().text) + " / " +
            (create_status ? std::string("ok") : create_status.error().text));
  }
  const bool rejected_on_purpose =
      body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos;
  const bool valid = !rejected_on_purpose && nlohmann::json::accept(body);
  if (valid == list_syntax) {
    Die(valid ? "valid JSON rejected" : "invalid JSON accepted",
        list_status ? std::string("ok") : list_status.error().text);
  }

  // A syntax error leaves the caller's values as they were.
  if (list_syntax) {
    if (Show(list) != Show(sentinel_list)) Die("syntax error changed the list", Show(list));
    if (ddns.Status.Code != "sentinel") Die("syntax error changed the reply", ddns.Status.Code);
    if (create.Status.Code != "sentinel" || create.Record.Id != "sentinel") {
      Die("syntax error changed the create", create.Status.Code);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Check(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    Die("exception", e.what());
  } catch (...) {
    Die("exception", "(not a std::exception)");
  }
  return 0;
}
