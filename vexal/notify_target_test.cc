#include "vexal/notify_target.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexal/config.h"

namespace vexal {

void PrintTo(const FilledRequest& r, std::ostream* os) {
  *os << (r.post ? "POST " : "GET ") << r.url << " [" << r.content_type << "] " << r.body;
}

namespace {

Notification Sample() {
  Notification n;
  n.event = Event::kFailed;
  n.host = "home.example.org, nas.example.org";
  n.type = "A";
  n.address = "203.0.113.7";
  n.previous = "198.51.100.1";
  n.message = "域名记录：home.example.org更新失败";
  n.time = "2027/01/02 20:00:00";
  return n;
}

TEST(FillTemplate, EscapesEachValueForWhereItStands) {
  using C = TemplateContext;
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the value of {message}
    C context;
    std::string want;
  };
  const std::string tricky = "a \"q\" b\\c\n\t\x01 ü/&=+%";
  const Case cases[] = {
      {"url path and query", "https://x.test/k/{message}?e={event}", tricky, C::kUrl,
       "https://x.test/k/a%20%22q%22%20b%5Cc%0A%09%01%20%C3%BC%2F%26%3D%2B%25?e=failed"},
      {"form", "title={event}&desp={message}", tricky, C::kForm,
       "title=failed&desp=a+%22q%22+b%5Cc%0A%09%01+%C3%BC%2F%26%3D%2B%25"},
      {"argument: nothing escaped", "--text={message}", tricky, C::kPlain, "--text=" + tricky},
      {"json string", R"({"text":{"content":"{message}"}})", tricky, C::kJson,
       R"({"text":{"content":"a \"q\" b\\c\n\t\u0001 ü/&=+%"}})"},
      {"json: beside the template's own escapes", R"({"t":"\"{event}\" \\ {host}"})", "", C::kJson,
       R"({"t":"\"failed\" \\ home.example.org, nas.example.org"})"},
      {"json: outside a string, a string", R"({"event":{event},"n":1})", "", C::kJson,
       R"({"event":"failed","n":1})"},
      {"json: bytes that are not UTF-8", R"(["{message}"])", "a\xff\xc3", C::kJson,
       R"(["a\ufffd\ufffd"])"},
      {"json: DEL and non-ASCII kept", R"(["{message}"])", "\x7f日本", C::kJson,
       "[\"\x7f日本\"]"},
      {"unknown names and lone braces kept", "{hosts} {{event}} { } {} {type", "", C::kUrl,
       "{hosts} {failed} { } {} {type"},
      {"unknown name in json kept", R"({"a":"{nope}","b":{"c":"{time}"}})", "", C::kJson,
       R"({"a":"{nope}","b":{"c":"2027/01/02 20:00:00"}})"},
      {"every placeholder", "{event}|{host}|{type}|{address}|{previous}|{message}|{time}", "m",
       C::kPlain, "failed|home.example.org, nas.example.org|A|203.0.113.7|198.51.100.1|m|"
                  "2027/01/02 20:00:00"},
      {"case matters", "{Event}{EVENT}", "", C::kPlain, "{Event}{EVENT}"},
  };
  for (const Case& c : cases) {
    Notification n = Sample();
    n.message = c.message;
    EXPECT_EQ(FillTemplate(c.text, n, c.context), c.want) << c.name;
  }
}

TEST(FillRequest, MethodAndContentTypeFollowTheBody) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    FilledRequest want;
  };
  const std::string url = "https://hook.test/send?key=k";
  const Case cases[] = {
      {"no body: GET", "", "", {url, false, "", ""}},
      {"json object", R"({"msgtype":"text","text":{"content":"{event}"}})", "",
       {url, true, "application/json", R"({"msgtype":"text","text":{"content":"failed"}})"}},
      {"json array", R"( [ "{type}" ])", "", {url, true, "application/json", R"( [ "A" ])"}},
      {"malformed json: a form", R"({"a":"{type}")", "",
       {url, true, "application/x-www-form-urlencoded", R"({"a":"A")"}},
      {"form", "text={type} {event}", "",
       {url, true, "application/x-www-form-urlencoded", "text=A failed"}},
      {"form with a placeholder first", "{event}={type}", "",
       {url, true, "application/x-www-form-urlencoded", "failed=A"}},
      {"content_type overrides", R"({"a":"{type}"})", "text/plain; charset=utf-8",
       {url, true, "text/plain; charset=utf-8", R"({"a":"A"})"}},
      {"another type: as it is", "{event} {host}", "text/plain",
       {url, true, "text/plain", "failed home.example.org, nas.example.org"}},
      {"form type given: encoded", "m={event} {type}", "Application/X-WWW-Form-Urlencoded",
       {url, true, "Application/X-WWW-Form-Urlencoded", "m=failed A"}},
  };
  for (const Case& c : cases) {
    NotifyTarget t;
    t.Label = "t";
    t.Url = url;
    t.Body = c.body;
    t.ContentType = c.content_type;
    EXPECT_EQ(FillRequest(t, Sample()), c.want) << c.name;
  }
}

TEST(FillRequest, UrlPlaceholdersArePercentEncoded) {
  NotifyTarget t;
  t.Url = "https://api.day.app/KEY/{event}/{message}";
  EXPECT_EQ(FillRequest(t, Sample()).url,
            "https://api.day.app/KEY/failed/"
            "%E5%9F%9F%E5%90%8D%E8%AE%B0%E5%BD%95%EF%BC%9Ahome.example.org%E6%9B%B4%E6%96%B0"
            "%E5%A4%B1%E8%B4%A5");
}

TEST(FillArguments, WordsFilledAsTheyAre) {
  NotifyTarget t;
  t.Command = "/usr/bin/logger";
  t.Args = {"-t", "vexal", "{event}:{host}", "{message}"};
  EXPECT_EQ(FillArguments(t, Sample()),
            (std::vector<std::string>{"-t", "vexal", "failed:home.example.org, nas.example.org",
                                      "域名记录：home.example.org更新失败"}));
  EXPECT_EQ(NotificationEnvironment(Sample()),
            (std::vector<std::string>{
                "VEXAL_EVENT=failed", "VEXAL_HOST=home.example.org, nas.example.org",
                "VEXAL_TYPE=A", "VEXAL_ADDRESS=203.0.113.7", "VEXAL_PREVIOUS=198.51.100.1",
                "VEXAL_MESSAGE=域名记录：home.example.org更新失败",
                "VEXAL_TIME=2027/01/02 20:00:00"}));
}

constexpr char kCommon[] =
    "[common]\nid = 1\ntoken = t\n[domain<h>]\ndomain = example.org\nprefix = home\n";

TEST(NotifyTargets, ReadFromTheirSections) {
  const Config c = ConfigFromText(std::string(kCommon) +
                                  "[notify<dingtalk>]\n"
                                  "url = https://oapi.dingtalk.com/robot/send?access_token=SECRET\n"
                                  R"(body = {"msgtype":"text","text":{"content":"{message}"}})"
                                  "\n"
                                  "events = failed  recovered\n"
                                  "[notify<script>]\n"
                                  "command = /usr/local/bin/on-change\n"
                                  "args = --event {event}  {host}\n"
                                  "content_type = ignored/for-a-program\n")
                       .value();
  ASSERT_EQ(c.NotifyTargets.size(), 2u);
  const NotifyTarget& d = c.NotifyTargets[0];
  EXPECT_EQ(d.Label, "dingtalk");
  EXPECT_EQ(d.Url, "https://oapi.dingtalk.com/robot/send?access_token=SECRET");
  EXPECT_EQ(d.Body, R"({"msgtype":"text","text":{"content":"{message}"}})");
  EXPECT_EQ(d.Events, EventBit(Event::kFailed) | EventBit(Event::kRecovered));
  const NotifyTarget& s = c.NotifyTargets[1];
  EXPECT_EQ(s.Label, "script");
  EXPECT_EQ(s.Command, "/usr/local/bin/on-change");
  EXPECT_EQ(s.Args, (std::vector<std::string>{"--event", "{event}", "{host}"}));
  EXPECT_EQ(s.Events, kAllEvents);
  EXPECT_TRUE(c.Notices.empty());
}

TEST(NotifyTargets, SectionsPassedOverWithOneLineNamingTheLabel) {
  struct Case {
    std::string section;
    std::string line;  // "" when the section is taken
  };
  const Case cases[] = {
      {"[notify<a>]\nbody = x\n", "通知目标a没有配置url或command，已跳过\n"},
      {"[notify<b>]\nurl = https://x.test/KEY\ncommand = /bin/true\n",
       "通知目标b同时配置了url和command，已跳过\n"},
      {"[notify<c>]\nurl = ftp://x.test/KEY\n", "通知目标c的url无效，已跳过\n"},
      {"[notify<d>]\nurl = https://x.test/KEY path\n", "通知目标d的url无效，已跳过\n"},
      {"[notify<e>]\nurl = https://{host}/KEY\n", "通知目标e的url无效，已跳过\n"},
      {"[notify<f>]\nurl = interface:eth0\n", "通知目标f的url无效，已跳过\n"},
      {"[notify<g>]\ncommand = bin/notify\n", "通知目标g的command不是绝对路径，已跳过\n"},
      {"[notify<h>]\nurl = https://x.test/\nevents = updated fail\n",
       "通知目标h的events中有未知的事件：fail，已跳过\n"},
      {"[notify<i>]\nurl = https://x.test/\nevents = Updated\n",
       "通知目标i的events中有未知的事件：Updated，已跳过\n"},
      {"[notify<j>]\nurl = http://[::1]:8080/{event}?m={message}\n", ""},
      {"[notify<>]\nurl = https://x.test/\n", ""},  // not a notify section at all
      {"[Notify<k>]\nurl = https://x.test/\n", ""},
  };
  for (const Case& c : cases) {
    const Config config = ConfigFromText(std::string(kCommon) + c.section).value();
    if (c.line.empty()) {
      EXPECT_TRUE(config.Notices.empty()) << c.section;
    } else {
      EXPECT_EQ(config.Notices, std::vector<std::string>{c.line}) << c.section;
      EXPECT_TRUE(config.NotifyTargets.empty()) << c.section;
      for (const std::string& notice : config.Notices) {
        EXPECT_EQ(notice.find("KEY"), std::string::npos) << "the URL is logged: " << notice;
      }
    }
  }
  // Passed over, the section leaves the others and the hosts as they are.
  const Config mixed = ConfigFromText(std::string(kCommon) +
                                      "[notify<bad>]\n"
                                      "[notify<good>]\nurl = https://x.test/\n")
                           .value();
  ASSERT_EQ(mixed.NotifyTargets.size(), 1u);
  EXPECT_EQ(mixed.NotifyTargets[0].Label, "good");
  EXPECT_EQ(mixed.DomainList.size(), 1u);
}

// The targets the manual and the README show, as written there: each is
// taken, and makes the request its service documents.
TEST(NotifyTargets, DocumentedTargets) {
  struct Case {
    std::string section;
    FilledRequest want;
  };
  constexpr char kJson[] = "application/json";
  constexpr char kForm[] = "application/x-www-form-urlencoded";
  const Case cases[] = {
      {"[notify<dingtalk>]\nurl = https://oapi.dingtalk.com/robot/send?access_token=KEY\n"
       R"(body = {"msgtype":"text","text":{"content":"vexal: {message}"}})",
       {"https://oapi.dingtalk.com/robot/send?access_token=KEY", true, kJson,
        R"({"msgtype":"text","text":{"content":"vexal: 域名记录：home.example.org更新失败"}})"}},
      {"[notify<wecom>]\nurl = https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=KEY\n"
       R"(body = {"msgtype":"text","text":{"content":"{message}"}})",
       {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=KEY", true, kJson,
        R"({"msgtype":"text","text":{"content":"域名记录：home.example.org更新失败"}})"}},
      {"[notify<feishu>]\nurl = https://open.feishu.cn/open-apis/bot/v2/hook/KEY\n"
       R"(body = {"msg_type":"text","content":{"text":"{message}"}})",
       {"https://open.feishu.cn/open-apis/bot/v2/hook/KEY", true, kJson,
        R"({"msg_type":"text","content":{"text":"域名记录：home.example.org更新失败"}})"}},
      {"[notify<bark>]\nurl = https://api.day.app/KEY/vexal%20{event}/{type}",
       {"https://api.day.app/KEY/vexal%20failed/A", false, "", ""}},
      {"[notify<serverchan>]\nurl = https://sctapi.ftqq.com/SENDKEY.send\n"
       "body = title=vexal+{event}+{host}&desp={type}",
       {"https://sctapi.ftqq.com/SENDKEY.send", true, kForm,
        "title=vexal+failed+home.example.org%2C+nas.example.org&desp=A"}},
      {"[notify<telegram>]\nurl = https://api.telegram.org/botTOKEN/sendMessage\n"
       R"(body = {"chat_id":123456789,"text":"{type}"})",
       {"https://api.telegram.org/botTOKEN/sendMessage", true, kJson,
        R"({"chat_id":123456789,"text":"A"})"}},
      {"[notify<hc-failed>]\nurl = https://hc-ping.com/UUID/fail\nevents = failed",
       {"https://hc-ping.com/UUID/fail", false, "", ""}},
  };
  for (const Case& c : cases) {
    const Config config = ConfigFromText(std::string(kCommon) + c.section + "\n").value();
    EXPECT_TRUE(config.Notices.empty()) << c.section;
    ASSERT_EQ(config.NotifyTargets.size(), 1u) << c.section;
    EXPECT_EQ(FillRequest(config.NotifyTargets[0], Sample()), c.want) << c.section;
  }
}

TEST(NotifyTargets, NoneWithoutSections) {
  const Config c = ConfigFromText(kCommon).value();
  EXPECT_TRUE(c.NotifyTargets.empty());
  EXPECT_TRUE(c.Notices.empty());
}

}  // namespace
}  // namespace vexal
