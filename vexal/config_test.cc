/*
 * Feeds INI texts and files to the configuration reader and compares the Config that comes out,
 * field by field, with what is expected. Most tests are tables: a loop builds a small document
 * around one case, parses it with ConfigFromText and checks the hosts, the account and the Notices
 * together, so that a change in one part that disturbs another shows up. The GetIniConfig tests
 * write a temporary file or name an unreadable path, and expect an empty Config, not an error,
 * when nothing can be read. Two tests work on ProviderConfig alone: the bytes that identify an
 * account, and the overwriting of its secrets. The tests share no state, so they can run in any
 * order.
 */
#include "vexal/config.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vexal {
namespace {

using Hosts = std::vector<DomainConfig>;

// Used for failure messages only. It prints the domain, prefix and type, while equality of
// DomainConfig also covers HostId, Line, RecordId, Create and Sources: two lists that print alike
// here may still compare unequal.
std::string Show(const Hosts& hosts) {
  std::string out;
  for (const DomainConfig& h : hosts) {
    out += "{" + h.Domain + " | " + h.Prefix + " | " + RecordTypeName(h.Type) + "} ";
  }
  return out;
}

TEST(ConfigFromText, ExampleFile) {
  const Config c = ConfigFromText(
      "; DNSPod API token: its ID and the token text\n"
      "[common]\n"
      "id = 12345\n"
      "token = 0123abcd\n"
      "\n"
      "; one section per host; the label in angle brackets is free\n"
      "[domain<home>]\n"
      "domain = example.org\n"
      "prefix = home\n"
      "\n"
      "[domain<nas>]\n"
      "domain = example.net\n"
      "prefix = nas\n").value();
  // ConfigOf joins the two values with one comma and no blanks: "12345" + "," + "0123abcd".
  EXPECT_EQ(c.Account.LoginToken, "12345,0123abcd");
  // The braces set Domain and Prefix and leave the other members at their defaults, so this also
  // checks that the type is A and that no host ID, line, record id, create switch or source was
  // picked up.
  EXPECT_EQ(c.DomainList, (Hosts{{"example.org", "home"}, {"example.net", "nas"}}));
  EXPECT_FALSE(c.Empty());
}

// The sample file shipped beside the program, as it is, and with every
// commented setting ("; key = value", "; [section]") taken in: each
// example in it must be one vexal accepts and reads as its comment says.
std::string SampleFile() {
  // VEXAL_SAMPLE_CONFIG has to be a macro giving the file's path. A stream that cannot be opened
  // yields no characters, so the result is then "" and no error is raised; the caller has to check
  // for that.
  std::ifstream in(VEXAL_SAMPLE_CONFIG);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SampleFile, AsShipped) {
  const std::string text = SampleFile();
  // Stops here when the file could not be read. An empty text parses without an error into an
  // empty Config, and the checks below would then fail without telling why.
  ASSERT_FALSE(text.empty()) << VEXAL_SAMPLE_CONFIG;
  const Config c = ConfigFromText(text).value();
  EXPECT_TRUE(c.Account.UsesApi3());
  EXPECT_EQ(c.Account.SecretId, "AKQXu4ujftB4fLGJOee93XAohUXv9MFCBPQF");
  EXPECT_EQ(c.Account.LoginToken, "");
  EXPECT_FALSE(c.Account.Intl);
  EXPECT_TRUE(c.Ipv4Sources.empty());
  EXPECT_TRUE(c.Ipv6Sources.empty());
  // Written with two members each, so both hosts must be plain A records without settings of their
  // own.
  EXPECT_EQ(c.DomainList, (Hosts{{"example.com", "home"}, {"example.com", "nas"}}))
      << Show(c.DomainList);
  EXPECT_TRUE(c.Notices.empty());
  EXPECT_TRUE(c.NotifyTargets.empty());
}

// Rebuilds the sample line by line, stripping the comment sign from lines that look like settings
// and keeping the others, then parses the result as one document. Settings that are active in the
// sample stay, so this checks both how the examples read alone and that they work side by side.
TEST(SampleFile, EveryCommentedSettingTakenIn) {
  std::string text;
  std::istringstream lines(SampleFile());
  int taken = 0;
  for (std::string line; std::getline(lines, line);) {
    // A line counts as a setting when a section header follows "; ", or when a run of lower-case
    // letters, digits and underscores reaches exactly to the first " = ". In "; id = 1" both
    // searches stop at index 4, so it is taken. In "; the id = 1" the key characters end at 5 and
    // " = " is at 8, so it stays a comment. The test against npos is needed for a line such as ";
    // word", where both searches find nothing and would compare equal.
    const bool setting =
        line.starts_with("; [") ||
        (line.starts_with("; ") && line.find(" = ") != std::string::npos &&
         line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", 2) == line.find(" = "));
    if (setting) {
      line.erase(0, 2);
      ++taken;
    }
    // getline drops the line break, so it is put back; without it the lines would run together
    // into one.
    text += line + "\n";
  }
  const Config c = ConfigFromText(text).value();
  // Guards the filter above: if the sample's wording changed so that an example no longer looked
  // like a setting, the example would go unchecked in silence. Adding or removing a commented
  // setting in the sample means changing this number.
  EXPECT_EQ(taken, 29) << text;
  EXPECT_EQ(c.Account.LoginToken, "12345,0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(c.Account.UsesApi3());  // both forms given: the key pair
  EXPECT_TRUE(c.Account.Intl);
  // The order matters as well as the content, since the sources are tried from first to last.
  EXPECT_EQ(c.Ipv4Sources,
            (std::vector<SourceConfig>{{SourceConfig::Kind::kInterface, "pppoe-wan"},
                                       {SourceConfig::Kind::kEcho, "https://api.ipify.org/"}}));
  EXPECT_EQ(c.Ipv6Sources,
            (std::vector<SourceConfig>{{SourceConfig::Kind::kInterface, "br-lan"}}));
  // An ASSERT, because the checks below index the list up to 5 and must not run on a shorter one.
  ASSERT_EQ(c.DomainList.size(), 6u) << Show(c.DomainList);
  // The comparison goes through Show because the later hosts carry settings that are checked one
  // at a time below. The same name may appear twice with different types, and even twice as A,
  // since hosts are not merged.
  EXPECT_EQ(Show(c.DomainList),
            "{example.com | home | A} {example.com | nas | A} {example.com | home | AAAA} "
            "{example.com | nas | AAAA} {example.com | home | A} {example.com | second | A} ");
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(c.DomainList[i].Sources.empty()) << i;
  EXPECT_EQ(c.DomainList[5].Sources,
            (std::vector<SourceConfig>{{SourceConfig::Kind::kInterface, "pppoe-wan2"}}));
  // The two AAAA hosts show both forms: index 2 takes the family's address as it is, index 3 puts
  // its own last 64 bits after the network's first 64.
  EXPECT_FALSE(c.DomainList[2].HostId.has_value());
  ASSERT_TRUE(c.DomainList[3].HostId.has_value());
  EXPECT_EQ(c.DomainList[3].HostId, ParseIp("::1234"));
  // create = yes in [common] for every host but the one that says no.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(c.DomainList[i].Create) << i;
  // The host's own "create" is looked at before the one in [common], so its "no" stands against
  // the general "yes".
  EXPECT_FALSE(c.DomainList[4].Create);
  EXPECT_EQ(c.DomainList[4].Line, "电信");
  EXPECT_EQ(c.DomainList[4].RecordId, "1234567");
  // One notice: both forms of the account are given. No host passed over.
  EXPECT_EQ(c.Notices.size(), 1u);
  ASSERT_EQ(c.NotifyTargets.size(), 1u);
  const NotifyTarget& robot = c.NotifyTargets[0];
  EXPECT_EQ(robot.Label, "dingtalk");
  EXPECT_EQ(robot.Url, "https://oapi.dingtalk.com/robot/send?access_token=KEY");
  // Events is a set of bits, so the order of the three operands does not matter, but an extra or a
  // lacking event makes the comparison fail.
  EXPECT_EQ(robot.Events,
            EventBit(Event::kUpdated) | EventBit(Event::kFailed) | EventBit(Event::kRecovered));
  // The message holds double quotes on purpose. Put unchanged into the JSON template they would
  // end the string early; the expected body, a raw literal, has a backslash before each one.
  Notification n;
  n.message = "域名记录：home.example.com \"x\"";
  EXPECT_EQ(FillRequest(robot, n).body,
            R"({"msgtype":"text","text":{"content":"vexal: 域名记录：home.example.com \"x\""}})");
  EXPECT_EQ(FillRequest(robot, n).content_type, "application/json");
}

// Each case is the [common] part of a file, followed by the same valid host. The token text must
// be "<id>,<token>" when both values are non-empty and "" otherwise, never half of it.
TEST(ConfigFromText, TokenJoining) {
  // Starts with a line break because the cases end without one; otherwise the header would become
  // part of the last value.
  const char* kHost = "\n[domain<h>]\ndomain = d\nprefix = p\n";
  struct Case {
    const char* what;
    std::string file;
    std::string want;
  };
  // The values are joined without any escaping: "1,2" and ",x," give "1,2,,x,", which cannot be
  // split back for certain. Section and key names must match in letter case. A section opened
  // twice counts as one, and the first value of a key is the one used.
  const Case cases[] = {
      {"both parts", "[common]\nid = 7\ntoken = abc", "7,abc"},
      {"commas inside values are kept", "[common]\nid = 1,2\ntoken = ,x,", "1,2,,x,"},
      {"quotes stripped, inner blanks kept", "[common]\nid = \" 7 \"\ntoken = 'a b'",
       " 7 ,a b"},
      {"only the id", "[common]\nid = 7", ""},
      {"only the token", "[common]\ntoken = abc", ""},
      {"empty id", "[common]\nid =\ntoken = abc", ""},
      {"id of white space only", "[common]\nid =   \t\ntoken = abc", ""},
      {"quoted empty token", "[common]\nid = 7\ntoken = \"\"", ""},
      {"outside any section", "id = 7\ntoken = abc", ""},
      {"in the wrong section", "[Common]\nid = 7\ntoken = abc", ""},
      {"key spelt with a capital", "[common]\nID = 7\ntoken = abc", ""},
      {"split over a reopened section", "[common]\nid = 7\n[x]\n[common]\ntoken = abc",
       "7,abc"},
      {"first value wins", "[common]\nid = 7\nid = 8\ntoken = abc", "7,abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Config got = ConfigFromText(c.file + kHost).value();
    EXPECT_EQ(got.Account.LoginToken, c.want);
    EXPECT_EQ(got.DomainList, (Hosts{{"d", "p"}}));  // read independently
    // No case gives a key pair and a host is present in each, so here Empty depends on the token
    // text alone.
    EXPECT_EQ(got.Empty(), c.want.empty());
  }
}

// Hosts are found by the pattern "^domain<.+>$". At least one character must stand between the
// outer brackets, and nothing may come before or after. Since "." also matches brackets,
// "domain<a>b>" and "domain<<x>>" are names with odd labels, not errors.
TEST(ConfigFromText, HostSectionNames) {
  const std::pair<std::string, bool> cases[] = {
      {"domain<home>", true},   {"domain<a>b>", true},   {"domain<<x>>", true},
      {"domain<x>", true},      {"domain< >", true},     {"domain<\xE4\xB8\xAD>", true},
      {"domain<\xFF>", true},   // an invalid byte counts as one character
      {"domain<>", false},      {"domain<home", false},  {"Domain<home>", false},
      {"xdomain<home>", false}, {"domain<home>x", false}, {"domain", false},
      {"domain <home>", false}, {"DOMAIN<home>", false},  {"common", false},
  };
  for (const auto& [name, host] : cases) {
    SCOPED_TRACE(name);
    const Config c = ConfigFromText("[common]\nid = 1\ntoken = t\n[" + name +
                          "]\ndomain = example.org\nprefix = www\n").value();
    // A section that is not a host section is ignored along with its keys. In the "common" case
    // the section is merely opened again, and its "domain" and "prefix" make no host.
    EXPECT_EQ(c.DomainList, (host ? Hosts{{"example.org", "www"}} : Hosts{}));
    EXPECT_EQ(c.Empty(), !host);
  }
}

// Covers which sections become hosts and in what order. A section lacking either value is skipped
// without a notice, and equal hosts under different labels are both kept.
TEST(ConfigFromText, HostSections) {
  const char* kToken = "[common]\nid = 1\ntoken = t\n";
  struct Case {
    const char* what;
    std::string file;
    Hosts want;
  };
  // In the reopened case the label h appears first, so its host comes first. Its domain is d1, the
  // earlier of two values, and its prefix ph comes from the second part of the section: the parts
  // are merged before the host is read.
  const Case cases[] = {
      {"file order, not label order",
       "[domain<z>]\ndomain = z.org\nprefix = a\n[domain<a>]\ndomain = a.org\nprefix = b",
       {{"z.org", "a"}, {"a.org", "b"}}},
      {"faulty sections passed over, neighbours kept",
       "[domain<1>]\ndomain = one\nprefix = p1\n"
       "[domain<2>]\nprefix = p2\n"
       "[domain<3>]\ndomain = three\n"
       "[domain<4>]\ndomain = four\nprefix =\n"
       "[domain<5>]\ndomain = ''\nprefix = p5\n"
       "[domain<6>]\ndomain = six\nprefix = p6\n",
       {{"one", "p1"}, {"six", "p6"}}},
      {"reopened section is one host, first values win",
       "[domain<h>]\ndomain = d1\n[domain<k>]\ndomain = dk\nprefix = pk\n"
       "[domain<h>]\ndomain = d2\nprefix = ph",
       {{"d1", "ph"}, {"dk", "pk"}}},
      {"equal hosts under two labels stay two",
       "[domain<a>]\ndomain = d\nprefix = p\n[domain<b>]\ndomain = d\nprefix = p",
       {{"d", "p"}, {"d", "p"}}},
      {"keys case-sensitive, others ignored",
       "[domain<a>]\nDomain = d\nPREFIX = p\n[domain<b>]\ndomain = d\nprefix = p\nttl = 5",
       {{"d", "p"}}},
      {"values as the document gives them",
       "[domain<a>]\ndomain = \" example.org \"\nprefix = @",
       {{" example.org ", "@"}}},
      {"host keys before any header do not count", "domain = d\nprefix = p", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Config got = ConfigFromText(kToken + c.file).value();
    EXPECT_EQ(got.DomainList, c.want) << Show(got.DomainList);
    EXPECT_EQ(got.Account.LoginToken, "1,t");
    // The token is valid in each case, so the Config is empty exactly when no host was accepted.
    EXPECT_EQ(got.Empty(), c.want.empty());
  }
}

// "type" picks the record type; an unknown type passes the section over as
// a missing "domain" does, and leaves its neighbours alone.
TEST(ConfigFromText, HostTypes) {
  constexpr auto A = RecordType::kA;
  constexpr auto AAAA = RecordType::kAAAA;
  struct Case {
    std::string line;  // the "type" line of the middle host; "" for none
    std::optional<RecordType> want;  // nullopt: the section is passed over
  };
  // The value must match "A" or "AAAA" as a whole after the INI reader has stripped quotes and
  // outer blanks. Only the letters a to z are folded, byte by byte, so letters beyond ASCII that
  // resemble an A do not match.
  const Case cases[] = {
      {"", A},
      {"type = A", A},
      {"type = a", A},
      {"type = AAAA", AAAA},
      {"type = aaaa", AAAA},
      {"type = aAaA", AAAA},
      {"type = \"AAAA\"", AAAA},      // quotes stripped by the reader
      {"type =", A},                   // empty: the default
      {"type =   ", A},
      {"type = ''", A},
      {"Type = AAAA", A},              // keys are case-sensitive
      {"TYPE = AAAA", A},
      {"type = AAA", std::nullopt},
      {"type = AAAAA", std::nullopt},
      {"type = CNAME", std::nullopt},
      {"type = MX", std::nullopt},
      {"type = ipv6", std::nullopt},
      {"type = 28", std::nullopt},
      {"type = ' AAAA'", std::nullopt},  // blanks inside quotes are kept
      {"type = A A", std::nullopt},
      {"type = A,AAAA", std::nullopt},
      {"type = \xEF\xBC\xA1", std::nullopt},  // U+FF21 FULLWIDTH A
      {"type = \xC3\xA1", std::nullopt},       // U+00E1: no folding beyond ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.line + "\"");
    // The tested line sits between a host with an explicit AAAA and one with no type. A type
    // carried over from the section before would show in the first case, which expects A right
    // after an AAAA host.
    const Config got = ConfigFromText(
        "[common]\nid = 1\ntoken = t\n"
        "[domain<1>]\ndomain = one\nprefix = p1\ntype = AAAA\n"
        "[domain<2>]\ndomain = two\nprefix = p2\n" + c.line + "\n"
        "[domain<3>]\ndomain = three\nprefix = p3\n").value();
    Hosts want = {{"one", "p1", AAAA}};
    if (c.want) want.push_back({"two", "p2", *c.want});
    want.push_back({"three", "p3", A});
    EXPECT_EQ(got.DomainList, want) << Show(got.DomainList);
  }
}

// The account is read although no host remains: the token is there, and the lack of hosts alone
// makes the Config empty.
TEST(ConfigFromText, OnlyUnknownTypesLeaveNoHost) {
  const Config c = ConfigFromText(
      "[common]\nid = 1\ntoken = t\n"
      "[domain<h>]\ndomain = d\nprefix = p\ntype = TXT\n").value();
  EXPECT_EQ(c.Account.LoginToken, "1,t");
  EXPECT_TRUE(c.DomainList.empty()) << Show(c.DomainList);
  EXPECT_TRUE(c.Empty());
}

// API 3.0's key pair: both parts or neither; with a token as well it wins,
// with one line; "endpoint = intl" picks the international endpoint, any
// other value the default one, with one line.
TEST(ConfigFromText, Api3Keys) {
  const char* kHost = "\n[domain<h>]\ndomain = d\nprefix = p\n";
  // Ends with a line break so that a case can append further keys, which then still belong to
  // [common].
  const std::string kBoth = "[common]\nsecret_id = AKIDx\nsecret_key = k3y\n";
  const std::string kBothLine = "同时配置了API令牌和SecretId/SecretKey，使用腾讯云API 3.0\n";
  struct Case {
    const char* what;
    std::string file;
    bool api3;
    bool intl;
    std::vector<std::string> notices;
  };
  // Half a pair is dropped without a notice and leaves a complete token in use. The value of
  // "endpoint" is compared exactly, so "INTL" is refused with a notice, unlike "type" and
  // "create", which ignore letter case.
  const Case cases[] = {
      {"the pair", kBoth, true, false, {}},
      {"only the id", "[common]\nsecret_id = AKIDx\n", false, false, {}},
      {"only the key", "[common]\nsecret_key = k3y\n", false, false, {}},
      {"empty key", "[common]\nsecret_id = AKIDx\nsecret_key =\n", false, false, {}},
      {"the pair and a token", kBoth + "id = 7\ntoken = abc\n", true, false, {kBothLine}},
      {"a token and half a pair", "[common]\nid = 7\ntoken = abc\nsecret_id = AKIDx\n", false,
       false, {}},
      {"intl", kBoth + "endpoint = intl\n", true, true, {}},
      {"another endpoint", kBoth + "endpoint = INTL\n", true, false,
       {"配置项endpoint的值无效：INTL，使用dnspod.tencentcloudapi.com\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Config got = ConfigFromText(c.file + kHost).value();
    EXPECT_EQ(got.Account.UsesApi3(), c.api3);
    // Both members are expected to be "" when only one was given. UsesApi3 looks at SecretId
    // alone, so storing a lone id would switch to API 3.0 without a key.
    EXPECT_EQ(got.Account.SecretId, c.api3 ? "AKIDx" : "");
    EXPECT_EQ(got.Account.SecretKey, c.api3 ? "k3y" : "");
    EXPECT_EQ(got.Account.Intl, c.intl);
    EXPECT_EQ(got.Notices, c.notices);
    EXPECT_EQ(got.Empty(), !c.api3 && got.Account.LoginToken.empty());
  }
}

// Two accounts give the same bytes exactly when the token, the key pair and
// the endpoint are all the same; fields that only run together differ.
TEST(ProviderConfig, AppendAccountTellsAccountsApart) {
  const ProviderConfig a = ConfigFromText("[common]\nid=1\ntoken=t\nsecret_id=AKIDx\n"
                                          "secret_key=k3y\n[domain]\ndomain=example.com\n"
                                          "prefix=www\n")
                               .value()
                               .Account;
  // Each text is written as an 8-byte length, lowest byte first, then its characters; one byte for
  // the endpoint ends the record. For `a` that is (8 + 3) + (8 + 5) + (8 + 3) + 1 = 36 bytes.
  const auto bytes = [](const ProviderConfig& p) {
    std::string out;
    p.AppendAccount(out);
    return out;
  };
  EXPECT_EQ(bytes(a), bytes(ProviderConfig("1,t", "AKIDx", "k3y")));
  // The last entry is the reason for the lengths: "AKID" followed by "xk3y" has the same
  // characters as "AKIDx" followed by "k3y", and only the lengths 4 and 4 against 5 and 3 tell
  // them apart.
  const ProviderConfig others[] = {
      {"1,t", "AKIDx", "k3y", true}, {"1,t", "AKIDx", "k3z"}, {"7,abc", "AKIDx", "k3y"},
      {"", "AKIDx", "k3y"},          {"1,t"},                 {"1,t", "AKID", "xk3y"},
  };
  for (const ProviderConfig& other : others) EXPECT_NE(bytes(a), bytes(other)) << other.LoginToken;
  // A copy, a move and an assignment carry the account whole.
  ProviderConfig copy = a;
  EXPECT_EQ(bytes(copy), bytes(a));
  ProviderConfig moved = std::move(copy);
  EXPECT_EQ(bytes(moved), bytes(a));
  ProviderConfig assigned("9,z");
  assigned = moved;
  EXPECT_EQ(bytes(assigned), bytes(a));
  // The new value has no key pair, so this also checks that assignment clears the fields the new
  // value leaves empty and does not merge the two accounts.
  assigned = ProviderConfig("9,z");
  EXPECT_EQ(bytes(assigned), bytes(ProviderConfig("9,z")));
}

// A value dropped leaves none of its texts in its own bytes, nor does one
// moved from or assigned over. The texts are short enough to sit inside
// the strings themselves, where what the value held can be looked at after
// it is gone.
TEST(ProviderConfig, OverwritesItsTextsWhenDropped) {
  // Raw storage that a ProviderConfig is built into by hand. The bytes belong to the Slot and not
  // to the value, so they can still be searched after the destructor has run. The Slot never runs
  // that destructor itself; each test below must do it exactly once.
  struct Slot {
    alignas(ProviderConfig) unsigned char bytes[sizeof(ProviderConfig)];
    ProviderConfig* value() { return std::launder(reinterpret_cast<ProviderConfig*>(bytes)); }
    bool Holds(std::string_view text) const {
      return std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes).find(text) !=
             std::string_view::npos;
    }
  };
  const auto dropped = [](Slot& slot) {
    slot.value()->~ProviderConfig();
    for (const char* text : {"9,tok", "AKIDq", "k3yq"}) EXPECT_FALSE(slot.Holds(text)) << text;
  };
  Slot plain, moved, assigned;
  new (plain.bytes) ProviderConfig("9,tok", "AKIDq", "k3yq");
  // The precondition of the whole test: if the string type kept even short texts on the heap, the
  // searches below would find nothing whether or not the texts were overwritten.
  ASSERT_TRUE(plain.Holds("k3yq")) << "the texts are not inside the value";
  dropped(plain);

  new (moved.bytes) ProviderConfig("9,tok", "AKIDq", "k3yq");
  {
    // A moved-from string reports size 0, yet its buffer may still hold characters. That is why
    // the destructor overwrites by capacity and not by size; the emptied value must come out as
    // blank as a full one.
    const ProviderConfig taken = std::move(*moved.value());
    EXPECT_EQ(taken.SecretKey, "k3yq");
  }
  dropped(moved);

  new (assigned.bytes) ProviderConfig("9,tok", "AKIDq", "k3yq");
  *assigned.value() = ProviderConfig("1,ab", "AKIDr", "k4");
  // Checked while the new value is still alive. Assignment swaps the strings with its by-value
  // parameter, so the old texts leave with that parameter, whose destructor overwrites them.
  for (const char* text : {"9,tok", "AKIDq", "k3yq"}) EXPECT_FALSE(assigned.Holds(text)) << text;
  EXPECT_EQ(assigned.value()->SecretKey, "k4");
  assigned.value()->~ProviderConfig();
}

// Having nothing to do is not an error: value() must succeed for an empty text, for comments alone
// and for sections without keys. The caller tells this state by Empty().
TEST(ConfigFromText, NothingToDo) {
  const std::string cases[] = {"", "\n\n  \n", "; only a comment\n# and another\n",
                               "[common]\n[domain<h>]\n"};
  for (const std::string& file : cases) {
    SCOPED_TRACE(file);
    const Config c = ConfigFromText(file).value();
    EXPECT_EQ(c.Account.LoginToken, "");
    EXPECT_TRUE(c.DomainList.empty());
    EXPECT_TRUE(c.Empty());
  }
}

// A file is read and parsed as its text is, up to kMaxConfigBytes bytes; a
// larger one is unreadable.
TEST(GetIniConfig, ReadsTheFileUpToTheLimit) {
  // Starts with a line break so that it can follow the padding comment. The quoted token keeps its
  // leading blank, hence "12345, 0123abcd" below. There is no line break at the end, so losing
  // even the last byte would turn the prefix into "hom" and show.
  const std::string config =
      "\r\n[common]\r\nid = 12345\r\ntoken = \" 0123abcd\"\r\n"
      "[domain<home>]\r\ndomain = example.org\r\nprefix = home";
  // `config` after a comment line that brings the file to `size` bytes; the
  // file ends with the last byte of the prefix.
  const auto padded = [&](size_t size) {
    // The sizes add up to `size`: 1 for the semicolon, size - 1 - config.size() for the filler,
    // and config.size() for the rest. `size` must be larger than config.size(), or the subtraction
    // wraps around.
    return ";" + std::string(size - 1 - config.size(), 'x') + config;
  };
  struct Case {
    std::string what, text;
    bool read;
  };
  // The limit itself is allowed: 1048576 bytes are read and 1048577 are refused.
  const Case cases[] = {
      {"a small file", "\xEF\xBB\xBF" + config, true},
      {"exactly the limit", padded(kMaxConfigBytes), true},
      {"one byte over the limit", padded(kMaxConfigBytes + 1), false},
      {"far over the limit", padded(8 * kMaxConfigBytes), false},
  };
  // The process ID keeps test processes running at the same time from writing to each other's
  // file.
  const std::string path = testing::TempDir() + "config_test_" + std::to_string(getpid()) + ".ini";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ", " + std::to_string(c.text.size()) + " bytes");
    {
      // Binary mode keeps the CR LF pairs and the exact size as given. The inner block closes the
      // file before it is read back.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.text;
      ASSERT_TRUE(out.flush()) << "cannot write " << path;
    }
    const Config got = GetIniConfig(path).value();
    ::unlink(path.c_str());
    if (c.read) {
      EXPECT_EQ(got.Account.LoginToken, "12345, 0123abcd");
      EXPECT_EQ(got.DomainList, (Hosts{{"example.org", "home"}})) << Show(got.DomainList);
    } else {
      // A file over the limit gives nothing at all, not the settings from its first part: a cut
      // could fall inside a value and leave a wrong host or token.
      EXPECT_EQ(got.Account.LoginToken, "");
      EXPECT_TRUE(got.DomainList.empty()) << Show(got.DomainList);
    }
    // The text itself, at any size, gives what a file within the limit gives.
    const Config text = ConfigFromText(c.text).value();
    EXPECT_EQ(text.Account.LoginToken, "12345, 0123abcd");
    EXPECT_EQ(text.DomainList, (Hosts{{"example.org", "home"}}));
  }
}

// A UTF-8 byte-order mark before the first line (as editors on Windows
// write it) is skipped, in a file as in the text: the header right after it
// is a header. One mark only, and only at the very start: elsewhere it is
// text, as the INI document reads it.
TEST(GetIniConfig, SkipsALeadingByteOrderMark) {
  const std::string kBom = "\xEF\xBB\xBF";
  const std::string kFile =
      "[common]\nid = 12345\ntoken = abcd\n[domain<home>]\ndomain = example.org\nprefix = home\n";
  struct Case {
    std::string what, text, token;
  };
  // With a second mark, or a blank before the first, the opening line is no header. "id" and
  // "token" then stand outside any section and the token is "". The host is still expected in each
  // case, because its own header comes later and is intact.
  const Case cases[] = {
      {"no mark", kFile, "12345,abcd"},
      {"a mark before [common]", kBom + kFile, "12345,abcd"},
      {"a mark, CR LF line ends", kBom + "[common]\r\nid = 12345\r\ntoken = abcd\r\n"
                                         "[domain<home>]\r\ndomain = example.org\r\n"
                                         "prefix = home\r\n",
       "12345,abcd"},
      {"a mark and a blank line first", kBom + "\n" + kFile, "12345,abcd"},
      {"two marks: the second is text", kBom + kBom + kFile, ""},
      {"a blank before the mark: text", " " + kBom + kFile, ""},
  };
  // The name differs from the one in the test above, so the two cannot meet even within one
  // process.
  const std::string path =
      testing::TempDir() + "config_test_bom_" + std::to_string(getpid()) + ".ini";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Config text = ConfigFromText(c.text).value();
    EXPECT_EQ(text.Account.LoginToken, c.token);
    EXPECT_EQ(text.DomainList, (Hosts{{"example.org", "home"}})) << Show(text.DomainList);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.text;
      ASSERT_TRUE(out.flush()) << "cannot write " << path;
    }
    const Config file = GetIniConfig(path).value();
    ::unlink(path.c_str());
    EXPECT_EQ(file.Account.LoginToken, c.token);
    EXPECT_EQ(file.DomainList, (Hosts{{"example.org", "home"}})) << Show(file.DomainList);
    EXPECT_EQ(file.Empty(), c.token.empty());
  }
}

// The paths fail in different ways: on opening, on reading, or by never ending. The result is the
// same empty Config each time, since GetIniConfig starts from a default Config and replaces it
// only once a text has been read.
TEST(GetIniConfig, UnreadablePathGivesEmptyConfig) {
  const std::string paths[] = {
      testing::TempDir() + "config_test_no_such_file.ini",
      testing::TempDir(),  // a directory
      "/proc/self/mem",    // opens, but reading fails
      "/dev/zero",         // never ends: more than the limit arrives
      "",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const Config c = GetIniConfig(path).value();
    EXPECT_EQ(c.Account.LoginToken, "");
    EXPECT_TRUE(c.DomainList.empty());
    EXPECT_TRUE(c.Empty());
  }
}

TEST(ConfigEmpty, NeedsBothTokenAndHost) {
  const Hosts one = {{"d", "p"}};
  // Config is filled member by member here; the first text becomes the Account through the
  // constructor that takes a token alone, so no key pair plays a part in these checks.
  EXPECT_TRUE((Config{"", {}}).Empty());
  EXPECT_TRUE((Config{"1,t", {}}).Empty());
  EXPECT_TRUE((Config{"", one}).Empty());
  EXPECT_FALSE((Config{"1,t", one}).Empty());
  EXPECT_FALSE((Config{",", one}).Empty());  // only emptiness counts
  // A host counts by being in the list, whatever its fields hold. Keeping hosts with empty fields
  // out is the work of ConfigOf.
  EXPECT_FALSE((Config{"x", {{"", ""}}}).Empty());
}

TEST(SourceOf, Words) {
  using Kind = SourceConfig::Kind;
  struct Case {
    std::string_view word;
    std::optional<SourceConfig> want;
  };
  const Case cases[] = {
      {"https://api.ipify.org/", SourceConfig{Kind::kEcho, "https://api.ipify.org/"}},
      {"http://echo.test", SourceConfig{Kind::kEcho, "http://echo.test"}},
      {"http://127.0.0.1:8080/ip?x=1#f", SourceConfig{Kind::kEcho, "http://127.0.0.1:8080/ip?x=1#f"}},
      {"https://[2001:db8::1]:443/", SourceConfig{Kind::kEcho, "https://[2001:db8::1]:443/"}},
      {"interface:wan", SourceConfig{Kind::kInterface, "wan"}},
      {"interface:pppoe-wan", SourceConfig{Kind::kInterface, "pppoe-wan"}},
      {"interface:eth0.100", SourceConfig{Kind::kInterface, "eth0.100"}},
      {"interface:abcdefghijklmno", SourceConfig{Kind::kInterface, "abcdefghijklmno"}},
      {"interface:abcdefghijklmnop", std::nullopt},  // 16 bytes: too long
      {"interface:", std::nullopt},
      {"interface:..", std::nullopt},
      {"interface:a/b", std::nullopt},
      {"interface:a:b", std::nullopt},
      {"Interface:wan", std::nullopt},
      {"wan", std::nullopt},
      {"ftp://echo.test/", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://-echo.test/", std::nullopt},
      {"https://user:pw@echo.test/", std::nullopt},
      {"https://echo.test:/", std::nullopt},
      {"https://echo.test:123456/", std::nullopt},
      {"https://[::ffff:1.2.3.4]/", std::nullopt},
      {"https://[2001:db8::1/", std::nullopt},
      {"https://echo.test/\x7f", std::nullopt},
      {"HTTPS://echo.test/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(SourceOf(c.word), c.want);
  }
}

// Blanks and tabs in any number separate the words, and no empty word arises from a run of them.
// The order in the file is the order of the list.
TEST(ConfigFromText, SourcesInOrder) {
  const Config c = ConfigFromText(
                       "[common]\nid = 1\ntoken = t\n"
                       "ipv4 = interface:pppoe-wan \t https://a.test/  http://b.test/\n"
                       "ipv6 = interface:br-lan\n"
                       "[domain<h>]\ndomain = d\nprefix = p\n")
                       .value();
  using Kind = SourceConfig::Kind;
  EXPECT_EQ(c.Ipv4Sources, (std::vector<SourceConfig>{{Kind::kInterface, "pppoe-wan"},
                                                       {Kind::kEcho, "https://a.test/"},
                                                       {Kind::kEcho, "http://b.test/"}}));
  EXPECT_EQ(c.Ipv6Sources, (std::vector<SourceConfig>{{Kind::kInterface, "br-lan"}}));
  // Without the keys, both lists are empty: the built-in echo services.
  const Config plain =
      ConfigFromText("[common]\nid = 1\ntoken = t\n[domain<h>]\ndomain = d\nprefix = p\n")
          .value();
  EXPECT_TRUE(plain.Ipv4Sources.empty());
  EXPECT_TRUE(plain.Ipv6Sources.empty());
  EXPECT_TRUE(plain.Notices.empty());
}

// A bad word in [common] makes the whole call fail, whereas one in a host section costs only that
// host. The error quotes the complete value and not just the faulty word, as the second and third
// cases show.
TEST(ConfigFromText, ABadSourceFailsNamingTheKeyAndValue) {
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"ipv4 = wan", "配置项ipv4的值无效：wan"},
      {"ipv6 = interface:br-lan echo.test", "配置项ipv6的值无效：interface:br-lan echo.test"},
      {"ipv4 = https://a.test/ interface:", "配置项ipv4的值无效：https://a.test/ interface:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Result<Config> got = ConfigFromText(
        std::string("[common]\nid = 1\ntoken = t\n") + c.line + "\n[domain<h>]\ndomain = d\nprefix = p\n");
    // An ASSERT, because error() may be called only when there is no value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.error);
  }
  // Even without a token: the file is wrong, and saying so beats stopping
  // quietly.
  EXPECT_FALSE(ConfigFromText("[common]\nipv4 = x\n").has_value());
}

// The first 8 bytes of a host ID must be zero. "::a:b:c:d" just fits, its four groups filling the
// last 64 bits. "::1:0:0:0:1" has five, so its first 1 lands in byte 7 and the ID is refused. For
// the host without a type, which is an A host, the ID is refused before it is parsed.
TEST(ConfigFromText, HostIds) {
  const Config c = ConfigFromText(
                       "[common]\nid = 1\ntoken = t\n"
                       "[domain<nas>]\ndomain = d\nprefix = nas\ntype = AAAA\nhost_id = ::1234\n"
                       "[domain<cam>]\ndomain = d\nprefix = cam\ntype = AAAA\nhost_id = ::a:b:c:d\n"
                       "[domain<wide>]\ndomain = d\nprefix = wide\ntype = AAAA\nhost_id = ::1:0:0:0:1\n"
                       "[domain<v4>]\ndomain = d\nprefix = v4\nhost_id = ::1\n"
                       "[domain<bad>]\ndomain = d\nprefix = bad\ntype = AAAA\nhost_id = 1.2.3.4\n"
                       "[domain<plain>]\ndomain = d\nprefix = plain\ntype = AAAA\n")
                       .value();
  ASSERT_EQ(c.DomainList.size(), 3u) << Show(c.DomainList);
  EXPECT_EQ(c.DomainList[0].Prefix, "nas");
  EXPECT_EQ(c.DomainList[0].HostId, ParseIp("::1234"));
  EXPECT_EQ(c.DomainList[1].HostId, ParseIp("::a:b:c:d"));
  EXPECT_EQ(c.DomainList[2].Prefix, "plain");
  EXPECT_EQ(c.DomainList[2].HostId, std::nullopt);
  // One line for each refused section, in the order of the file. Comparing the whole list also
  // shows that the accepted hosts left no line.
  EXPECT_EQ(c.Notices, (std::vector<std::string>{
                           "域名记录：wide.d的host_id无效：::1:0:0:0:1，前64位必须为0，已跳过\n",
                           "域名记录：v4.d的host_id只能用于AAAA记录，已跳过\n",
                           "域名记录：bad.d的host_id无效：1.2.3.4，前64位必须为0，已跳过\n",
                       }));
}

// A host's own "ipv4" (A) or "ipv6" (AAAA) gives its sources, read as in
// [common]; the other family's key is passed over with a line, the host
// kept; a word that is no source passes the section over.
TEST(ConfigFromText, HostSources) {
  const Config c =
      ConfigFromText(
          "[common]\nid = 1\ntoken = t\nipv4 = interface:wan\n"
          "[domain<ct>]\ndomain = d\nprefix = home\nipv4 = interface:pppoe-ct  https://a.test/\n"
          "[domain<v6>]\ndomain = d\nprefix = nas\ntype = AAAA\nipv6 = interface:br-lan\n"
          "host_id = ::5\n"
          "[domain<plain>]\ndomain = d\nprefix = plain\n"
          "[domain<cross>]\ndomain = d\nprefix = cross\nipv6 = interface:br-lan\n"
          "[domain<cross6>]\ndomain = d\nprefix = cross6\ntype = AAAA\nipv4 = interface:x\n"
          "[domain<bad>]\ndomain = d\nprefix = bad\nipv4 = interface:pppoe-ct wan\n"
          "[domain<bad6>]\ndomain = d\nprefix = bad6\ntype = aaaa\nipv6 = http://\n"
          "[domain<empty>]\ndomain = d\nprefix = empty\nipv4 =\n")
          .value();
  using Kind = SourceConfig::Kind;
  using Sources = std::vector<SourceConfig>;
  const struct {
    const char* prefix;
    RecordType type;
    Sources sources;
  } want[] = {
      {"home", RecordType::kA, {{Kind::kInterface, "pppoe-ct"}, {Kind::kEcho, "https://a.test/"}}},
      {"nas", RecordType::kAAAA, {{Kind::kInterface, "br-lan"}}},
      {"plain", RecordType::kA, {}},
      {"cross", RecordType::kA, {}},
      {"cross6", RecordType::kAAAA, {}},
      {"empty", RecordType::kA, {}},
  };
  // The two sections with a bad word are gone, while the two that use the other family's key stay
  // without sources. An empty "ipv4 =" has no words, so it means the same as leaving the key out.
  // The size is asserted first because the loop indexes both lists.
  ASSERT_EQ(c.DomainList.size(), std::size(want)) << Show(c.DomainList);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].prefix);
    EXPECT_EQ(c.DomainList[i].Prefix, want[i].prefix);
    EXPECT_EQ(c.DomainList[i].Type, want[i].type);
    EXPECT_EQ(c.DomainList[i].Sources, want[i].sources);
  }
  // host_id stays on top of the host's own ipv6.
  EXPECT_EQ(c.DomainList[1].HostId, ParseIp("::5"));
  // [common]'s sources are the family's, as before.
  EXPECT_EQ(c.Ipv4Sources, (Sources{{Kind::kInterface, "wan"}}));
  EXPECT_EQ(c.Notices, (std::vector<std::string>{
                           "域名记录：cross.d的配置项ipv6只用于AAAA记录，已忽略\n",
                           "域名记录：cross6.d的配置项ipv4只用于A记录，已忽略\n",
                           "域名记录：bad.d的配置项ipv4的值无效：interface:pppoe-ct wan，已跳过\n",
                           "域名记录：bad6.d的配置项ipv6的值无效：http://，已跳过\n",
                       }));
}

// "create" in [common] for every host, a host section's own value first;
// "line" and "record_id" per host. A value that cannot be used passes the
// host over with a line, and leaves the other hosts alone.
TEST(ConfigFromText, LinesRecordIdsAndCreate) {
  struct Case {
    const char* name;
    const char* common;  // lines of [common] after the token
    const char* host;    // lines of the host section after domain and prefix
    // The host as read; nullopt: passed over with `notice`.
    std::optional<DomainConfig> want;
    const char* notice = "";
  };
  // Builds the expected host in full, so each case also checks that the two settings it does not
  // name stayed at their defaults.
  const auto host = [](std::string line, std::string id, bool create) {
    DomainConfig h{"d", "p", RecordType::kA, {}};
    h.Line = std::move(line);
    h.RecordId = std::move(id);
    h.Create = create;
    return h;
  };
  // The value in [common] is looked at only for a host without its own, so "maybe" there does no
  // harm to a host that says "1", while "2" costs the host that inherits it. Record ids are kept
  // as text: "0016894439" retains its zeros. The limit is 19 digits, as the largest such number
  // still fits in an unsigned 64-bit integer and one of 20 digits may not.
  const Case cases[] = {
      {"none of the keys: as ever", "", "", host("", "", false)},
      {"create in [common]", "create = yes\n", "", host("", "", true)},
      {"create in the host", "", "create = YES\n", host("", "", true)},
      {"the host's value wins", "create = yes\n", "create = no\n", host("", "", false)},
      {"the host's value wins over a bad one in [common]", "create = maybe\n", "create = 1\n",
       host("", "", true)},
      {"true", "", "create = True\n", host("", "", true)},
      {"1", "", "create = 1\n", host("", "", true)},
      {"false", "", "create = FALSE\n", host("", "", false)},
      {"0", "", "create = 0\n", host("", "", false)},
      {"No", "", "create = No\n", host("", "", false)},
      {"a bad create", "", "create = on\n", std::nullopt,
       "域名记录：p.d的create无效：on，只能是yes或no，已跳过\n"},
      {"a bad create in [common]", "create = 2\n", "", std::nullopt,
       "域名记录：p.d的create无效：2，只能是yes或no，已跳过\n"},
      {"yes with more", "", "create = yess\n", std::nullopt,
       "域名记录：p.d的create无效：yess，只能是yes或no，已跳过\n"},
      {"a line, byte for byte", "", "line = 电信\n", host("电信", "", false)},
      {"a line with a blank inside", "", "line = my line\n", host("my line", "", false)},
      {"a record id", "", "record_id = 0016894439\n", host("", "0016894439", false)},
      {"all three", "create = yes\n", "line = 联通\nrecord_id = 7\n", host("联通", "7", true)},
      {"19 digits", "", "record_id = 9999999999999999999\n",
       host("", "9999999999999999999", false)},
      {"20 digits", "", "record_id = 99999999999999999999\n", std::nullopt,
       "域名记录：p.d的record_id无效：99999999999999999999，只能是数字，已跳过\n"},
      {"a signed id", "", "record_id = +7\n", std::nullopt,
       "域名记录：p.d的record_id无效：+7，只能是数字，已跳过\n"},
      {"an id with a letter", "", "record_id = 7a\n", std::nullopt,
       "域名记录：p.d的record_id无效：7a，只能是数字，已跳过\n"},
      {"line and record_id in [common] are not read", "line = 电信\nrecord_id = x\n", "",
       host("", "", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second host has its own "create = no", so a bad value in [common] cannot reach it. It
    // must come through in each case, even when the host before it is passed over.
    const Config got = ConfigFromText(std::string("[common]\nid = 1\ntoken = t\n") + c.common +
                                      "[domain<h>]\ndomain = d\nprefix = p\n" + c.host +
                                      "[domain<other>]\ndomain = d\nprefix = q\ncreate = no\n")
                           .value();
    Hosts want{DomainConfig{"d", "q", RecordType::kA, {}}};
    // Put at the front because the tested section comes first in the file and hosts keep that
    // order.
    if (c.want) want.insert(want.begin(), *c.want);
    EXPECT_EQ(got.DomainList, want) << Show(got.DomainList);
    if (c.want) {
      EXPECT_TRUE(got.Notices.empty());
    } else {
      EXPECT_EQ(got.Notices, std::vector<std::string>{c.notice});
    }
  }
}

TEST(SwitchOf, Words) {
  for (const char* on : {"yes", "Yes", "yEs", "YES", "true", "TRUE", "True", "1"}) {
    EXPECT_EQ(SwitchOf(on), true) << on;
  }
  for (const char* off : {"no", "NO", "No", "false", "False", "0"}) {
    EXPECT_EQ(SwitchOf(off), false) << off;
  }
  // The word must match as a whole: beginnings such as "ye", surrounding blanks and numbers such
  // as "01" are refused. The empty text is refused as well, so ConfigOf tests for it first and
  // leaves Create at false without a notice.
  for (const char* bad : {"", "y", "n", "on", "off", "01", "2", " yes", "yes ", "ye", "tru"}) {
    EXPECT_EQ(SwitchOf(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vexal
