// The targets of the configuration's [notify<label>] sections and the
// templates of their requests: a URL (GET, or POST of a body) or a local
// program with its arguments, each filled with a Notification's values,
// escaped for where they stand.
//
//   [notify<label>]   url: an http:// or https:// URL; or command: the
//                     absolute path of a program, with args: its words;
//                     body: the request's body (a POST); content_type:
//                     its Content-Type; events: the events sent (words of
//                     updated failed recovered held resumed; all by
//                     default)
#ifndef VEXAL_NOTIFY_TARGET_H_
#define VEXAL_NOTIFY_TARGET_H_

#include <string>
#include <string_view>
#include <vector>

#include "brivel/brivel.h"
#include "vexal/notification.h"

namespace vexal {

// One [notify<label>] section: a URL target (Url set, Command empty) or a
// program target (Command set, Url empty). Url, Body and Args are
// templates (FillTemplate).
struct NotifyTarget {
  // The text between the section name's angle brackets: the name of the
  // target in log lines (never its URL, which may hold a key).
  std::string Label;
  std::string Url;
  std::string Command;
  std::string Body;
  // "": decided by the filled body (FillRequest).
  std::string ContentType;
  std::vector<std::string> Args;
  EventSet Events = kAllEvents;

  bool operator==(const NotifyTarget&) const = default;
};

// The targets of `doc`'s sections whose names match "^notify<.+>$", in the
// order the sections first appear. A section is passed over, with one line
// (naming it by its label, never by its URL) appended to `notices`, when it
// has neither "url" nor "command", has both, has a "url" that is not an
// http:// or https:// URL (as SourceOf takes them; placeholders stand only
// in its path, query or fragment), a "command" that is not an absolute
// path, or an "events" word that names no event.
std::vector<NotifyTarget> NotifyTargetsOf(const brivel::Brivel& doc,
                                          std::vector<std::string>& notices);

// Where a template stands, which says how a placeholder's value is
// written there.
enum class TemplateContext {
  kUrl,       // percent-encoded: all but ASCII letters, digits and "-._~"
  kForm,      // as kUrl, but a space is "+" (a form body)
  kJson,      // a JSON body: inside a string literal of the template, JSON
              // string escaping (AppendJsonEscaped, bytes that are not
              // UTF-8 as \ufffd); outside one,
              // the value as a JSON string, quotes included
  kPlain,     // as it is (a program's argument, a body of another type)
};

// `text` with each placeholder {event}, {host}, {type}, {address},
// {previous}, {message} and {time} replaced by `n`'s value, written as
// `context` says. Every other brace stays as written, a brace pair around
// any other name included.
std::string FillTemplate(std::string_view text, const Notification& n,
                         TemplateContext context);

// The request a URL target makes for one notification.
struct FilledRequest {
  std::string url;
  // Empty without a body: a GET. With one, a POST of `body`.
  bool post = false;
  std::string content_type;
  std::string body;

  bool operator==(const FilledRequest&) const = default;
};

// The request of URL target `target` for `n`. A body whose first byte
// other than white space is "{" or "[" is filled as JSON (kJson); else one
// whose content_type names another type than
// application/x-www-form-urlencoded as it is (kPlain); else as a form
// (kForm). Its Content-Type is the target's content_type when set, else
// "application/json" when the filled body is a JSON object or array, else
// "application/x-www-form-urlencoded".
FilledRequest FillRequest(const NotifyTarget& target, const Notification& n);

// The arguments of program target `target` for `n`: its words, filled as
// kPlain.
std::vector<std::string> FillArguments(const NotifyTarget& target, const Notification& n);

// The environment of a program run for `n`: "VEXAL_EVENT=<event>",
// "VEXAL_HOST=", "VEXAL_TYPE=", "VEXAL_ADDRESS=", "VEXAL_PREVIOUS=",
// "VEXAL_MESSAGE=" and "VEXAL_TIME=" with the values as they are.
std::vector<std::string> NotificationEnvironment(const Notification& n);

}  // namespace vexal

#endif  // VEXAL_NOTIFY_TARGET_H_
