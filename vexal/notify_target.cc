#include "vexal/notify_target.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <utility>

#include "brivel/text.h"
#include "vexal/config.h"
#include "vexal/form.h"
#include "vexal/json_writer.h"

namespace vexal {
namespace {

constexpr std::array kEvents = {Event::kUpdated, Event::kFailed, Event::kRecovered, Event::kHeld,
                                Event::kResumed};

// The events a section's "events" value names: all of them when it is
// empty; the first word that names none as the error.
Result<EventSet> EventsOf(std::string_view value) {
  const std::vector<std::string_view> words = Words(value);
  if (words.empty()) return kAllEvents;
  EventSet set = 0;
  for (const std::string_view word : words) {
    bool known = false;
    for (const Event e : kEvents) {
      if (word == EventName(e)) {
        set |= EventBit(e);
        known = true;
      }
    }
    if (!known) return Fail(std::string(word));
  }
  return set;
}

// The target of section `name` (labelled `label`), or the line that
// passes it over.
Result<NotifyTarget> TargetOf(const brivel::Brivel& doc, const std::string& name,
                              std::string label) {
  const std::string prefix = "通知目标" + label;
  NotifyTarget t;
  t.Url = doc.GetString(name, "url");
  t.Command = doc.GetString(name, "command");
  if (t.Url.empty() && t.Command.empty()) return Fail(prefix + "没有配置url或command，已跳过\n");
  if (!t.Url.empty() && !t.Command.empty()) {
    return Fail(prefix + "同时配置了url和command，已跳过\n");
  }
  if (!t.Url.empty()) {
    const std::optional<SourceConfig> url = SourceOf(t.Url);
    if (!url || url->kind != SourceConfig::Kind::kEcho) return Fail(prefix + "的url无效，已跳过\n");
  } else if (!t.Command.starts_with('/')) {
    return Fail(prefix + "的command不是绝对路径，已跳过\n");
  }
  const Result<EventSet> events = EventsOf(doc.GetString(name, "events"));
  if (!events) {
    return Fail(prefix + "的events中有未知的事件：" + events.error().text + "，已跳过\n");
  }
  t.Events = *events;
  t.Body = doc.GetString(name, "body");
  t.ContentType = doc.GetString(name, "content_type");
  const std::string args = doc.GetString(name, "args");
  for (const std::string_view word : Words(args)) t.Args.emplace_back(word);
  t.Label = std::move(label);
  return t;
}

// The value of placeholder `name` ("event", "host", ...); nullopt when
// `name` is none.
std::optional<std::string_view> ValueOf(std::string_view name, const Notification& n) {
  if (name == "event") return EventName(n.event);
  if (name == "host") return n.host;
  if (name == "type") return n.type;
  if (name == "address") return n.address;
  if (name == "previous") return n.previous;
  if (name == "message") return n.message;
  if (name == "time") return n.time;
  return std::nullopt;
}

void AppendValue(std::string& out, std::string_view value, TemplateContext context,
                 bool in_string) {
  switch (context) {
    case TemplateContext::kUrl:
      AppendPercentEncoded(out, value, false);
      return;
    case TemplateContext::kForm:
      AppendPercentEncoded(out, value, true);
      return;
    case TemplateContext::kJson:
      if (!in_string) out += '"';
      AppendJsonEscaped(out, value, IllFormedUtf8::kReplace);
      if (!in_string) out += '"';
      return;
    case TemplateContext::kPlain:
      out.append(value);
      return;
  }
}

// Whether the media type of Content-Type value `type` is `media` (letter
// case aside; parameters after ";" and white space ignored).
bool IsMediaType(std::string_view type, std::string_view media) {
  type = type.substr(0, type.find(';'));
  type = brivel::TrimSpace(type);
  if (type.size() != media.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != media[i]) return false;
  }
  return true;
}

constexpr char kForm[] = "application/x-www-form-urlencoded";
constexpr char kJsonType[] = "application/json";

// Whether `body` starts, after white space, with "[", or with a "{" that
// opens no placeholder: the opening of a JSON object or array.
bool StartsAsJson(std::string_view body, const Notification& n) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  body.remove_prefix(first);
  if (body.front() == '[') return true;
  if (body.front() != '{') return false;
  const size_t close = body.find('}');
  return close == std::string_view::npos || !ValueOf(body.substr(1, close - 1), n);
}

}  // namespace

std::vector<NotifyTarget> NotifyTargetsOf(const brivel::Brivel& doc,
                                          std::vector<std::string>& notices) {
  std::vector<NotifyTarget> targets;
  for (const std::string& name : doc.GetNames("^notify<.+>$")) {
    // "notify<" and ">" around the label.
    Result<NotifyTarget> target = TargetOf(doc, name, name.substr(7, name.size() - 8));
    if (target) {
      targets.push_back(std::move(*target));
    } else {
      notices.push_back(std::move(target.error().text));
    }
  }
  return targets;
}

std::string FillTemplate(std::string_view text, const Notification& n, TemplateContext context) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;  // inside a JSON string literal of the template
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '{') {
      const size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        if (auto value = ValueOf(text.substr(i + 1, close - i - 1), n)) {
          AppendValue(out, *value, context, in_string);
          i = close + 1;
          continue;
        }
      }
    }
    if (context == TemplateContext::kJson) {
      if (c == '"') {
        in_string = !in_string;
      } else if (c == '\\' && in_string && i + 1 < text.size()) {
        out += c;
        out += text[i + 1];
        i += 2;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

FilledRequest FillRequest(const NotifyTarget& target, const Notification& n) {
  FilledRequest request;
  request.url = FillTemplate(target.Url, n, TemplateContext::kUrl);
  if (target.Body.empty()) return request;
  request.post = true;
  TemplateContext context = TemplateContext::kForm;
  if (StartsAsJson(target.Body, n)) {
    context = TemplateContext::kJson;
  } else if (!target.ContentType.empty() && !IsMediaType(target.ContentType, kForm)) {
    context = TemplateContext::kPlain;
  }
  request.body = FillTemplate(target.Body, n, context);
  if (!target.ContentType.empty()) {
    request.content_type = target.ContentType;
  } else if (const size_t first = request.body.find_first_not_of(" \t\r\n");
             first != std::string::npos &&
             (request.body[first] == '{' || request.body[first] == '[') &&
             nlohmann::json::accept(request.body)) {
    request.content_type = kJsonType;
  } else {
    request.content_type = kForm;
  }
  return request;
}

std::vector<std::string> FillArguments(const NotifyTarget& target, const Notification& n) {
  std::vector<std::string> args;
  args.reserve(target.Args.size());
  for (const std::string& word : target.Args) {
    args.push_back(FillTemplate(word, n, TemplateContext::kPlain));
  }
  return args;
}

std::vector<std::string> NotificationEnvironment(const Notification& n) {
  return {
      "VEXAL_EVENT=" + std::string(EventName(n.event)),
      "VEXAL_HOST=" + n.host,
      "VEXAL_TYPE=" + n.type,
      "VEXAL_ADDRESS=" + n.address,
      "VEXAL_PREVIOUS=" + n.previous,
      "VEXAL_MESSAGE=" + n.message,
      "VEXAL_TIME=" + n.time,
  };
}

}  // namespace vexal
