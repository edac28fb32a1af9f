#include "vexal/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vexal {
namespace {

constexpr char kDefault[] = "/opt/bin/vexal.ini";

struct ParseCase {
  std::vector<std::string_view> args;
  // Exactly one of these: the configuration path, or the error text ("" for
  // the usage alone).
  std::string path;
  std::string error;
  bool fails = false;
};

std::string Show(const std::vector<std::string_view>& args) {
  std::string out = "args:";
  for (std::string_view arg : args) (out += " [") .append(arg) += "]";
  return out;
}

TEST(ParseFlagsTest, PathsAndErrors) {
  const auto ok = [](std::vector<std::string_view> args, std::string path) {
    return ParseCase{std::move(args), std::move(path), "", false};
  };
  const auto fail = [](std::vector<std::string_view> args, std::string error) {
    return ParseCase{std::move(args), "", std::move(error), true};
  };
  const std::vector<ParseCase> cases = {
      ok({}, kDefault),
      ok({"-c", "/etc/x.ini"}, "/etc/x.ini"),
      ok({"--c", "/etc/x.ini"}, "/etc/x.ini"),
      ok({"-c=/etc/x.ini"}, "/etc/x.ini"),
      ok({"--c=v"}, "v"),
      ok({"-c=a=b"}, "a=b"),
      ok({"-c="}, ""),
      ok({"-c", ""}, ""),
      // The next argument is the value whatever it looks like.
      ok({"-c", "-x"}, "-x"),
      ok({"-c", "--"}, "--"),
      ok({"-c", "-h"}, "-h"),
      // The last -c wins.
      ok({"-c", "a", "-c=b", "--c", "c"}, "c"),
      // Parsing stops at the first non-option, or at "-" alone; what follows
      // is ignored even when it looks like an option or is malformed.
      ok({"extra", "-c", "/etc/x.ini"}, kDefault),
      ok({"-c", "a", "extra", "-c", "b"}, "a"),
      ok({"-", "-c", "x"}, kDefault),
      ok({"", "-x"}, kDefault),
      ok({"extra", "-x", "---y", "-h"}, kDefault),
      // "--" ends the options and is consumed.
      ok({"--", "-c", "x"}, kDefault),
      ok({"-c", "a", "--", "-x"}, "a"),
      // -h and -help, with one or two dashes, with or without a value.
      fail({"-h"}, ""),
      fail({"-help"}, ""),
      fail({"--help"}, ""),
      fail({"--h"}, ""),
      fail({"-h=1"}, ""),
      fail({"--help="}, ""),
      fail({"-c", "a", "-h", "-x"}, ""),
      // Undefined names, as written but without dashes and "=" part.
      fail({"-x"}, "flag provided but not defined: -x"),
      fail({"--x"}, "flag provided but not defined: -x"),
      fail({"-x=1"}, "flag provided but not defined: -x"),
      fail({"-C"}, "flag provided but not defined: -C"),
      fail({"-cc"}, "flag provided but not defined: -cc"),
      fail({"-help-me"}, "flag provided but not defined: -help-me"),
      fail({"-c", "a", "-x", "-h"}, "flag provided but not defined: -x"),
      fail({"-\xff\xfe"}, "flag provided but not defined: -\xff\xfe"),
      // -c last without "=".
      fail({"-c"}, "flag needs an argument: -c"),
      fail({"--c"}, "flag needs an argument: -c"),
      fail({"-c", "a", "-c"}, "flag needs an argument: -c"),
      // Bad syntax: the name starts with "-" or "=".
      fail({"---x"}, "bad flag syntax: ---x"),
      fail({"---"}, "bad flag syntax: ---"),
      fail({"-=x"}, "bad flag syntax: -=x"),
      fail({"--=x"}, "bad flag syntax: --=x"),
      fail({"-="}, "bad flag syntax: -="),
      fail({"-c", "a", "---c=b"}, "bad flag syntax: ---c=b"),
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Show(c.args));
    const Result<std::string> got = ParseFlags(c.args, kDefault);
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << "path: " << *got;
      EXPECT_EQ(got.error().text, c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << "error: " << got.error().text;
      EXPECT_EQ(*got, c.path);
    }
  }
}

TEST(UsageTest, Text) {
  EXPECT_EQ(Usage("./vexal", "/opt/bin/vexal.ini"),
            "Usage of ./vexal:\n"
            "  -c string\n"
            "    \t (default \"/opt/bin/vexal.ini\")\n");
  // The program name is shown as given; the default is quoted.
  EXPECT_EQ(Usage("my prog", "/a \"b\"/vexal.ini"),
            "Usage of my prog:\n"
            "  -c string\n"
            "    \t (default \"/a \\\"b\\\"/vexal.ini\")\n");
  EXPECT_EQ(Usage("", "vexal.ini"),
            "Usage of :\n  -c string\n    \t (default \"vexal.ini\")\n");
  EXPECT_EQ(Usage("vexal", ""), "Usage of vexal:\n  -c string\n    \t\n");
}

TEST(QuoteTest, Table) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"/opt/bin/vexal.ini", R"("/opt/bin/vexal.ini")"},
      {"a b~", R"("a b~")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0", 1), R"("\x00")"},
      {"\x1b\x1f\x7f", R"("\x1b\x1f\x7f")"},
      // Printable non-ASCII as it is.
      {"/home/用户/vexal.ini", "\"/home/用户/vexal.ini\""},
      {"é½£©®", "\"é½£©®\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      {"😀", "\"😀\""},
      // Non-printable characters: C1 controls, spaces other than U+0020,
      // format characters, private use, unassigned.
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\x9f", R"("\u009f")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf0\x9f\xab\xb9", R"("\U0001faf9")"},  // unassigned
      // Invalid UTF-8, byte by byte: stray continuation, lone lead byte,
      // sequences cut short, overlong forms, surrogates, beyond U+10FFFF.
      {"\x80", R"("\x80")"},
      {"a\xffz", R"("a\xffz")"},
      {"\xc3", R"("\xc3")"},
      {"\xe7\x94", R"("\xe7\x94")"},
      {"\xe7\x94x", R"("\xe7\x94x")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"\xe7\x94\xa8\xe7", "\"\xe7\x94\xa8\\xe7\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << "input bytes: " << Quote(c.in);
  }
}

// Spot checks of the printable table against known categories: letters and
// symbols across the planes are kept, the neighbours that are not escaped.
TEST(QuoteTest, PrintableBoundaries) {
  const struct {
    std::string_view in;
    bool printable;
  } cases[] = {
      {"\xc2\xa1", true},           // U+00A1 ¡ (Po)
      {"\xcd\xb7", true},           // U+0377 (Ll)
      {"\xe4\xb8\x80", true},       // U+4E00 (Lo)
      {"\xe9\xbf\xbf", true},       // U+9FFF (Lo, Unicode 14)
      {"\xea\xaf\xad", true},       // U+ABED (Mn)
      {"\xef\xbc\x9a", true},       // U+FF1A full-width colon (Po)
      {"\xf0\x90\x80\x80", true},   // U+10000 (Lo)
      {"\xf0\xaa\x9b\x9f", true},   // U+2A6DF (Lo)
      {"\xf0\xb1\x8d\x8a", true},   // U+3134A (Lo)
      {"\xf0\xb2\x8e\xaf", true},   // U+323AF (Lo, Unicode 15)
      {"\xf0\xb2\x8e\xb0", false},  // U+323B0 unassigned
      {"\xe1\x9a\x80", false},      // U+1680 (Zs)
      {"\xe2\x81\x9e", true},       // U+205E (Po)
      {"\xe2\x81\xa4", false},      // U+2064 (Cf)
      {"\xf0\x9f\xab\xb8", true},   // U+1FAF8 (So, Unicode 15)
  };
  for (const auto& c : cases) {
    const std::string quoted = Quote(c.in);
    const bool kept = quoted == "\"" + std::string(c.in) + "\"";
    EXPECT_EQ(kept, c.printable) << quoted;
  }
}

}  // namespace
}  // namespace vexal
