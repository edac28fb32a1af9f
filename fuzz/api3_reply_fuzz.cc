// Fuzz target: the JSON reader of the API 3.0 replies. The input is a reply
// body.
//
// Checked on every input:
//   - neither reader crashes or throws;
//   - syntax is judged alike by the three API 3.0 readers and by the Record.List
//     reader of the form API (same error text), and agrees with the JSON
//     library's own validator, apart from the two cases the readers reject
//     on purpose (a leading byte-order mark, a NUL byte; and a listing of
//     more than 3,000 records, which leaves its target untouched);
//   - a syntax error leaves the target untouched;
//   - every error code read has a class;
//   - a create's reply confirms only with the RecordId made.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vexal/provider/api3_reply.h"
#include "vexal/provider/legacy_reply.h"

namespace {

using vexal::Api3CreateReply;
using vexal::Api3ModifyReply;
using vexal::Api3RecordList;

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "api3_reply_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

bool IsSyntaxError(const vexal::Status& s) {
  return !s && !s.error().text.starts_with("json: type error");
}

std::string Text(const vexal::Status& s) { return s ? std::string("ok") : s.error().text; }

void Check(std::string_view body) {
  Api3RecordList list;
  list.RequestId = "sentinel";
  list.RecordList.emplace_back().Name = "sentinel";
  const vexal::Status list_status = vexal::DecodeApi3RecordListInto(body, list);
  Api3ModifyReply modify;
  modify.RequestId = "sentinel";
  const vexal::Status modify_status = vexal::DecodeApi3ModifyReplyInto(body, modify);
  Api3CreateReply create;
  create.RequestId = "sentinel";
  const vexal::Status create_status = vexal::DecodeApi3CreateReplyInto(body, create);
  vexal::RecordList legacy;
  const vexal::Status legacy_status = vexal::DecodeRecordListInto(body, legacy);

  // A reply of more records than one page holds is refused by either
  // listing's reader, read no further, leaving the listing untouched; the
  // others have no such limit, so the readers are not compared then.
  if (!list_status && list_status.error().text.starts_with("json: more than ")) {
    if (list.RequestId != "sentinel" || list.RecordList.size() != 1) {
      Die("the record limit changed the listing", list.RequestId);
    }
    return;
  }
  if (!legacy_status && legacy_status.error().text.starts_with("json: more than ")) return;
  const bool list_syntax = IsSyntaxError(list_status);
  if (list_syntax != IsSyntaxError(modify_status) ||
      list_syntax != IsSyntaxError(create_status) ||
      list_syntax != IsSyntaxError(legacy_status) ||
      (list_syntax && (Text(list_status) != Text(modify_status) ||
                       Text(list_status) != Text(create_status) ||
                       Text(list_status) != Text(legacy_status)))) {
    Die("the readers judge syntax differently",
        Text(list_status) + " / " + Text(modify_status) + " / " + Text(create_status) + " / " +
            Text(legacy_status));
  }
  const bool rejected_on_purpose =
      body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos;
  const bool valid = !rejected_on_purpose && nlohmann::json::accept(body);
  if (valid == list_syntax) {
    Die(valid ? "valid JSON rejected" : "invalid JSON accepted", Text(list_status));
  }
  if (list_syntax) {
    if (list.RequestId != "sentinel" || list.RecordList.size() != 1 ||
        list.RecordList[0].Name != "sentinel") {
      Die("syntax error changed the listing", list.RequestId);
    }
    if (modify.RequestId != "sentinel") Die("syntax error changed the reply", modify.RequestId);
    if (create.RequestId != "sentinel") Die("syntax error changed the create", create.RequestId);
    return;
  }
  if (create_status && vexal::Api3Confirms(create) && !create.RecordId) {
    Die("a create confirmed without its RecordId", create.RequestId);
  }
  for (const std::string* code : {&list.Error.Code, &modify.Error.Code, &create.Error.Code}) {
    const auto kind = vexal::ClassifyApi3Error(*code);
    if ((kind == vexal::Api3ErrorClass::kNone) != code->empty()) {
      Die("an error code without its class", *code);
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
