#include "brivel/brivel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brivel/text.h"

namespace brivel {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
// A document as its queries see it: sections in order, each with its pairs
// in order.
using Doc = std::vector<std::pair<std::string, Pairs>>;

// Writes `content` to a new file under the test temp directory.
std::string WriteTemp(const std::string& content) {
  static std::atomic<int> counter{0};
  const std::string path = testing::TempDir() + "brivel_test_" +
                           std::to_string(getpid()) + "_" +
                           std::to_string(counter++) + ".ini";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  EXPECT_TRUE(out) << "cannot write " << path;
  return path;
}

// Loads `content` as text into a new document.
Brivel Load(std::string_view content) {
  Brivel doc;
  doc.LoadText(content);
  return doc;
}

// Loads `content` through a file into a new document.
Brivel LoadThroughFile(const std::string& content) {
  Brivel doc;
  const std::string path = WriteTemp(content);
  const auto loaded = doc.LoadFile(path);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().text;
  ::unlink(path.c_str());
  return doc;
}

Doc Dump(const Brivel& doc) {
  Doc out;
  for (const std::string& name : doc.GetNames("")) {
    Pairs pairs;
    for (const std::string& key : doc.GetNameKeys(name, "")) {
      pairs.emplace_back(key, doc.GetString(name, key));
    }
    out.emplace_back(name, std::move(pairs));
  }
  return out;
}

// Shows control and non-ASCII bytes in failure messages.
std::string Visible(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string Visible(const Doc& doc) {
  std::string out;
  for (const auto& [name, pairs] : doc) {
    out += "[" + Visible(name) + "]";
    for (const auto& [k, v] : pairs) out += " |" + Visible(k) + "|=|" + Visible(v) + "|";
    out += "\n";
  }
  return out;
}

const std::string kCommon = "BuiltCommon";

struct ParseCase {
  const char* what;
  std::string file;
  Doc want;
};

TEST(BrivelParse, LinesBecomeSectionsKeysAndValues) {
  const ParseCase cases[] = {
      {"empty file", "", {{kCommon, {}}}},
      {"white space only", " \t\r\n\n\xE3\x80\x80\n", {{kCommon, {}}}},
      {"header first still lists the implicit section", "[s]\nk = v",
       {{kCommon, {}}, {"s", {{"k", "v"}}}}},
      {"pairs before a header go to the implicit section",
       "top = 1\n[s]\nk = v",
       {{kCommon, {{"top", "1"}}}, {"s", {{"k", "v"}}}}},
      // Length rule: bytes after the trim.
      {"one letter and = is too short", "a=", {{kCommon, {}}}},
      {"one letter, blank, = is a pair with empty value", "a =",
       {{kCommon, {{"a", ""}}}}},
      {"a=b is a pair", "a=b", {{kCommon, {{"a", "b"}}}}},
      {"short line after trim", "   a=   ", {{kCommon, {}}}},
      {"length counts bytes, not characters", "\xC3\xA9=",
       {{kCommon, {{"\xC3\xA9", ""}}}}},
      {"empty brackets ignored", "[]\nk = v", {{kCommon, {{"k", "v"}}}}},
      {"blank brackets keep the current section",
       "[s]\na = 1\n[ ]\nb = 2", {{kCommon, {}}, {"s", {{"a", "1"}, {"b", "2"}}}}},
      // Comments.
      {"comments at line start", "# a = b\n; c = d\n  #e = f\n\t;g h",
       {{kCommon, {}}}},
      {"no comment after a value", "a = b # c\nd = e ;f",
       {{kCommon, {{"a", "b # c"}, {"d", "e ;f"}}}}},
      {"hash inside a key is text", "a#b = c", {{kCommon, {{"a#b", "c"}}}}},
      // Headers.
      {"blanks around a header name trimmed, inside kept", "[  s p \t]",
       {{kCommon, {}}, {"s p", {}}}},
      {"header name may end in a bracket", "[a]]\nk = v",
       {{kCommon, {}}, {"a]", {{"k", "v"}}}}},
      {"header name with = # ; quotes brackets",
       "[x=y]\n[#c]\n[\"q\"]\n[[i]\n['a b']",
       {{kCommon, {}}, {"x=y", {}}, {"#c", {}}, {"\"q\"", {}}, {"[i", {}},
        {"'a b'", {}}}},
      {"header with trailing text and a blank is a pair",
       "[s]\n[t] ; note\nk = v",
       {{kCommon, {}}, {"s", {{"[t]", "; note"}, {"k", "v"}}}}},
      {"header with trailing text and no blank or = is ignored",
       "[s]\n[t];note\nk = v", {{kCommon, {}}, {"s", {{"k", "v"}}}}},
      {"header with trailing = text is a pair", "[t] = x",
       {{kCommon, {{"[t]", "x"}}}}},
      {"bracket without a closing one is a pair", "[a = b",
       {{kCommon, {{"[a", "b"}}}}},
      {"header naming the implicit section reopens it",
       "a = 1\n[s]\nb = 2\n[BuiltCommon]\nc = 3",
       {{kCommon, {{"a", "1"}, {"c", "3"}}}, {"s", {{"b", "2"}}}}},
      {"repeated header merges, first value wins, listed once",
       "[s]\na = 1\n[t]\nb = 2\n[s]\na = 3\nc = 4\n[t]",
       {{kCommon, {}}, {"s", {{"a", "1"}, {"c", "4"}}}, {"t", {{"b", "2"}}}}},
      {"case matters in names and keys", "[S]\nA = 1\na = 2\n[s]\nA = 3",
       {{kCommon, {}}, {"S", {{"A", "1"}, {"a", "2"}}}, {"s", {{"A", "3"}}}}},
      // Separators.
      {"first = separates, the rest is value", "a = b = c\nd==e",
       {{kCommon, {{"a", "b = c"}, {"d", "=e"}}}}},
      {"words before = form the key", "a b = c", {{kCommon, {{"a b", "c"}}}}},
      {"line starting with = has an empty key", "= value\n  =x y",
       {{kCommon, {}}}},
      {"blank separates without =, blanks act as one", "key    some value",
       {{kCommon, {{"key", "some value"}}}}},
      {"tab alone never separates", "key\tvalue", {{kCommon, {}}}},
      {"tab kept in key when a blank separates", "a\tb c",
       {{kCommon, {{"a\tb", "c"}}}}},
      {"tabs around = are trimmed", "a\t=\tb", {{kCommon, {{"a", "b"}}}}},
      {"no-break space never separates", "a\xC2\xA0" "b", {{kCommon, {}}}},
      {"line without = or blank ignored", "justtext\nk = v",
       {{kCommon, {{"k", "v"}}}}},
      // Repeated keys.
      {"repeated key: first value wins", "a = 1\na = 2\na =",
       {{kCommon, {{"a", "1"}}}}},
      {"empty first value still wins", "a =\na = 2", {{kCommon, {{"a", ""}}}}},
      {"same key in two sections", "a = 1\n[s]\na = 2",
       {{kCommon, {{"a", "1"}}}, {"s", {{"a", "2"}}}}},
      // Quotes.
      {"double quotes keep inner white space", "a = \"  x  \"",
       {{kCommon, {{"a", "  x  "}}}}},
      {"single quotes and backquotes", "a = 'x'\nb = `y`\nc = ' p '",
       {{kCommon, {{"a", "x"}, {"b", "y"}, {"c", " p "}}}}},
      {"different quotes stay", "a = \"x'\nb = 'y`\nc = `z\"",
       {{kCommon, {{"a", "\"x'"}, {"b", "'y`"}, {"c", "`z\""}}}}},
      {"lone quote stays", "a = \"\nb = '", {{kCommon, {{"a", "\""}, {"b", "'"}}}}},
      {"two quotes give empty", "a = \"\"\nb = ''\nc = ``",
       {{kCommon, {{"a", ""}, {"b", ""}, {"c", ""}}}}},
      {"only the outer pair goes", "a = \"x\"y\"\nb = \"\"\"\"",
       {{kCommon, {{"a", "x\"y"}, {"b", "\"\""}}}}},
      {"no unescaping", "a = \"x\\\"\"", {{kCommon, {{"a", "x\\\""}}}}},
      {"quotes after trim only", "a =   'x'  \nb = \" x",
       {{kCommon, {{"a", "x"}, {"b", "\" x"}}}}},
      {"quoted key and section keep their quotes", "[\"s\"]\n\"k\" = v",
       {{kCommon, {}}, {"\"s\"", {{"\"k\"", "v"}}}}},
      {"value keeps a quoted tail with comment", "a = \"x\" ; c",
       {{kCommon, {{"a", "\"x\" ; c"}}}}},
      // Line ends and byte-order mark.
      {"CR LF like LF", "[s]\r\na = 1\r\nb = \"x \"\r\n\r\n",
       {{kCommon, {}}, {"s", {{"a", "1"}, {"b", "x "}}}}},
      {"CR alone does not end a line", "[s]\ra = 1\rb = 2",
       {{kCommon, {{"[s]\ra", "1\rb = 2"}}}}},
      {"BOM makes the first header no header",
       "\xEF\xBB\xBF[s]\nk = v\n[t]\nx = y",
       {{kCommon, {{"k", "v"}}}, {"t", {{"x", "y"}}}}},
      {"BOM header with a blank becomes a pair", "\xEF\xBB\xBF[s t]",
       {{kCommon, {{"\xEF\xBB\xBF[s", "t]"}}}}},
      // Unicode white space and bytes that are not UTF-8.
      {"Unicode white space is trimmed everywhere",
       "\xE3\x80\x80" "a\xE2\x80\x83=\xC2\xA0" "b\xC2\x85\n"
       "[\xE2\x80\xA8s\xE1\x9A\x80]",
       {{kCommon, {{"a", "b"}}}, {"s", {}}}},
      {"quoted Unicode white space stays", "a = \"\xC2\xA0x\xE2\x80\xAF\"",
       {{kCommon, {{"a", "\xC2\xA0x\xE2\x80\xAF"}}}}},
      {"zero-width space and BOM are no white space",
       "a = \xE2\x80\x8B" "b\xEF\xBB\xBF",
       {{kCommon, {{"a", "\xE2\x80\x8B" "b\xEF\xBB\xBF"}}}}},
      {"invalid bytes carried through and never trimmed",
       "k\x85 = \xFF v \xC2\n\xA0x = \xE2\x80",
       {{kCommon, {{"k\x85", "\xFF v \xC2"}, {"\xA0x", "\xE2\x80"}}}}},
      {"valid NEL after a key is trimmed, a stray 0x85 is not",
       "k\xC2\x85 = 1", {{kCommon, {{"k", "1"}}}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": file |" + Visible(c.file) + "|");
    const Doc got = Dump(Load(c.file));
    EXPECT_EQ(got, c.want) << "got:\n" << Visible(got) << "want:\n" << Visible(c.want);
  }
}

class BrivelQuery : public testing::Test {
 protected:
  void SetUp() override {
    doc_ = Load(
        "top = 0\n"
        "Top = 00\n"
        "[alpha]\n"
        "one = 1\n"
        "two = 2\n"
        "three = \"  3  \"\n"
        "[Beta]\n"
        "[domain<home>]\n"
        "domain = example.org\n"
        "[x\xFFy]\n"
        "k\xFE = v\n");
  }
  Brivel doc_;
};

TEST_F(BrivelQuery, NamesFilteredByPattern) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"", {kCommon, "alpha", "Beta", "domain<home>", "x\xFFy"}},
      {"ta", {"Beta"}},                       // unanchored
      {"^b", {}},                             // case-sensitive
      {"(?i)^b", {kCommon, "Beta"}},          // folding turned on
      {"^a.*a$", {"alpha"}},
      {"^domain<.+>$", {"domain<home>"}},
      {"\\p{Lu}", {kCommon, "Beta"}},         // Unicode classes
      {"a+?", {"alpha", "Beta", "domain<home>"}},
      {"^x.y$", {"x\xFFy"}},                  // an invalid byte is one character
      {"(", {}},                              // does not compile
      {"[", {}},
      {"a{2,1}", {}},
      {"\xFF", {}},                           // pattern not UTF-8
      {"nomatch", {}},
  };
  for (const auto& [pattern, want] : cases) {
    SCOPED_TRACE("pattern |" + Visible(pattern) + "|");
    EXPECT_EQ(doc_.GetNames(pattern), want);
  }
}

TEST_F(BrivelQuery, KeysFilteredByPattern) {
  using V = std::vector<std::string>;
  struct Case {
    std::string section, pattern;
    V want;
  };
  const Case cases[] = {
      {"alpha", "", {"one", "two", "three"}},
      {"alpha", "t", {"two", "three"}},
      {"alpha", "^t.o$", {"two"}},
      {"alpha", "(?i)ONE", {"one"}},
      {"alpha", "ONE", {}},
      {"alpha", "(", {}},
      {"", "", {"top", "Top"}},
      {kCommon, "", {"top", "Top"}},
      {"", "^t", {"top"}},
      {kCommon, "^T", {"Top"}},
      {"Beta", "", {}},     // section without keys
      {"beta", "", {}},     // no such section
      {"missing", ".", {}},
      {"x\xFFy", "^k.$", {"k\xFE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("section |" + Visible(c.section) + "| pattern |" + c.pattern + "|");
    EXPECT_EQ(doc_.GetNameKeys(c.section, c.pattern), c.want);
  }
}

TEST_F(BrivelQuery, StringsByExactSectionAndKey) {
  struct Case {
    std::string section, key, want;
  };
  const Case cases[] = {
      {"alpha", "one", "1"},
      {"alpha", "three", "  3  "},
      {"", "top", "0"},
      {kCommon, "top", "0"},
      {"", "Top", "00"},
      {"alpha", "ONE", ""},
      {"Alpha", "one", ""},
      {"alpha", " one", ""},   // names are not trimmed
      {"Beta", "one", ""},
      {"missing", "one", ""},
      {"domain<home>", "domain", "example.org"},
      {"x\xFFy", "k\xFE", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("section |" + Visible(c.section) + "| key |" + Visible(c.key) + "|");
    EXPECT_EQ(doc_.GetString(c.section, c.key), c.want);
  }
}

TEST(BrivelNew, FindsNothingAndRendersEmpty) {
  const Brivel doc;
  EXPECT_TRUE(doc.GetNames("").empty());
  EXPECT_TRUE(doc.GetNames(".*").empty());
  EXPECT_TRUE(doc.GetNameKeys("", "").empty());
  EXPECT_EQ(doc.GetString("", "k"), "");
  EXPECT_EQ(doc.String(), "");
}

// Runs `path`'s load on a thread of its own. When it has not ended within a
// few seconds (a FIFO that keeps the open or the read waiting), `unblock`
// lets it go on, and the load counts as having waited.
struct TimedLoad {
  std::expected<void, Error> result;
  bool waited = false;
};
TimedLoad LoadWithin(Brivel& doc, const std::string& path, const std::function<void()>& unblock) {
  TimedLoad load;
  auto running = std::async(std::launch::async, [&] { return doc.LoadFile(path); });
  if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    load.waited = true;
    unblock();
  }
  load.result = running.get();
  return load;
}

// Paths that cannot be read, or that are not regular files: the load fails
// at once, names the reason, and leaves the document as it was.
TEST(BrivelLoadFile, UnreadablePathsFailAndLeaveTheDocument) {
  const std::string dir = testing::TempDir();
  static std::atomic<int> counter{0};
  const std::string stem = dir + "brivel_test_" + std::to_string(getpid()) + "_fifo" +
                           std::to_string(counter++);
  // A FIFO nobody writes to: a plain open would wait for a writer for ever.
  const std::string lone_fifo = stem + "_lone";
  ASSERT_EQ(::mkfifo(lone_fifo.c_str(), 0600), 0) << std::strerror(errno);
  // A FIFO with a writer and a whole document in it: a plain read would
  // wait for the end that never comes.
  const std::string fed_fifo = stem + "_fed";
  ASSERT_EQ(::mkfifo(fed_fifo.c_str(), 0600), 0) << std::strerror(errno);
  const int feeder = ::open(fed_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(feeder, 0) << std::strerror(errno);
  ASSERT_EQ(::write(feeder, "[s]\nk = v\n", 10), 10);

  const std::string not_regular = "not a regular file";
  struct Case {
    std::string what, path, says;
    std::function<void()> unblock = [] {};
  };
  const Case cases[] = {
      {"missing file", dir + "brivel_test_no_such_file.ini", std::strerror(ENOENT)},
      {"directory", dir, std::strerror(EISDIR)},
      {"missing directory", dir + "brivel_test_no_dir/x.ini", std::strerror(ENOENT)},
      {"file used as a directory", "/dev/null/x.ini", std::strerror(ENOTDIR)},
      {"read error after open", "/proc/self/mem", std::strerror(EIO)},
      {"FIFO without a writer", lone_fifo, not_regular,
       [&] { ::close(::open(lone_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); }},
      {"FIFO with a writer", fed_fifo, not_regular, [&] { ::close(feeder); }},
      {"endless device", "/dev/zero", not_regular},
      {"endless device", "/dev/urandom", not_regular},
      {"empty device", "/dev/null", not_regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.path);
    Brivel fresh;
    const TimedLoad got = LoadWithin(fresh, c.path, c.unblock);
    EXPECT_FALSE(got.waited) << "the load waited";
    ASSERT_FALSE(got.result.has_value());
    EXPECT_NE(got.result.error().text.find(c.says), std::string::npos)
        << got.result.error().text;
    EXPECT_EQ(got.result.error().text.find(c.path), got.result.error().text.find(' ') + 1)
        << got.result.error().text;
    EXPECT_TRUE(fresh.GetNames("").empty());
    EXPECT_EQ(fresh.String(), "");

    Brivel loaded = Load("[s]\nk = v");
    EXPECT_FALSE(LoadWithin(loaded, c.path, c.unblock).result.has_value());
    EXPECT_EQ(Dump(loaded), (Doc{{kCommon, {}}, {"s", {{"k", "v"}}}}));
  }
  ::close(feeder);
  ::unlink(lone_fifo.c_str());
  ::unlink(fed_fifo.c_str());
}

TEST(BrivelLoadFile, PermissionDenied) {
  const std::string path = WriteTemp("k = v");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Root reads any file, so the load runs in a child that gives up root.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        Brivel doc;
        const auto got = doc.LoadFile(path);
        const bool ok = !got.has_value() &&
                        got.error().text.find(std::strerror(EACCES)) !=
                            std::string::npos &&
                        doc.GetNames("").empty();
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ::unlink(path.c_str());
}

TEST(BrivelLoadFile, ReadsLargeFileWhole) {
  // Longer than any single read, with the last pair at the very end.
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "key" + std::to_string(i) + " = v\n";
  content += "last = end";
  const Brivel doc = LoadThroughFile(content);
  EXPECT_EQ(doc.GetNameKeys("", "").size(), 5001u);
  EXPECT_EQ(doc.GetString("", "key4999"), "v");
  EXPECT_EQ(doc.GetString("", "last"), "end");
}

// A file and its text give the same document: the file's bytes reach the
// reader unchanged, trimmed once.
TEST(BrivelLoadFile, SameDocumentAsItsText) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",
      " \t\r\n\xE3\x80\x80",
      "\n\n  top = 1\r\n[s]\r\nk = \" v \"\r\n\xFF\x00 = z\n  "s,
      "a = b\0c\n[\0]\nk\0 = v"s,
      "\xEF\xBB\xBF[s]\nk = v\n[t]\nx = y",
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE("file |" + Visible(content) + "|");
    const Brivel file = LoadThroughFile(content);
    const Brivel text = Load(content);
    EXPECT_EQ(Dump(file), Dump(text)) << Visible(Dump(file));
    EXPECT_EQ(file.String(), text.String());
  }
}

// A file of `size` bytes whose last pair ends at its very last byte: a
// read that stopped short would change the value of "last".
std::string SizedFile(size_t size) {
  const std::string tail = "\nlast = end";
  std::string content = "first = 1\n";
  content.append(size - content.size() - tail.size(), '#');
  return content + tail;
}

TEST(BrivelLoadFile, SizeLimit) {
  constexpr size_t kChunk = 16384;  // one read of the reader
  struct Case {
    std::string what;
    size_t size, limit;
    bool loads;
  };
  const Case cases[] = {
      {"exactly the limit", 1 << 20, 1 << 20, true},
      {"one byte more", (1 << 20) + 1, 1 << 20, false},
      {"far more", 3 << 20, 1 << 20, false},
      {"below the limit", 1000, 1 << 20, true},
      {"limit at a read boundary, file fits", kChunk, kChunk, true},
      {"limit at a read boundary, one byte more", kChunk + 1, kChunk, false},
      {"limit one past a read boundary, file fits", kChunk + 1, kChunk + 1, true},
      {"limit one short of a read boundary", kChunk, kChunk - 1, false},
      {"no limit", 3 << 20, Brivel::kNoLimit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + ": " + std::to_string(c.size) + " bytes, limit " +
                 std::to_string(c.limit));
    const std::string path = WriteTemp(SizedFile(c.size));
    Brivel doc = Load("[s]\nk = v");
    const auto got = doc.LoadFile(path, c.limit);
    ::unlink(path.c_str());
    if (c.loads) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(doc.GetString("", "first"), "1");
      EXPECT_EQ(doc.GetString("", "last"), "end");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text,
                "read " + path + ": file larger than " + std::to_string(c.limit) + " bytes");
      EXPECT_EQ(Dump(doc), (Doc{{kCommon, {}}, {"s", {{"k", "v"}}}}));
    }
  }
}

// An empty file fits any limit, 0 included.
TEST(BrivelLoadFile, EmptyFileFitsTheSmallestLimit) {
  const std::string path = WriteTemp("");
  Brivel doc = Load("[s]\nk = v");
  ASSERT_TRUE(doc.LoadFile(path, 0).has_value());
  ::unlink(path.c_str());
  EXPECT_EQ(Dump(doc), (Doc{{kCommon, {}}}));
}

TEST(BrivelLoad, SecondLoadReplacesTheFirst) {
  Brivel doc = Load("a = 1\n[s]\nb = 2");
  const std::string path = WriteTemp("[t]\nc = 3");
  ASSERT_TRUE(doc.LoadFile(path).has_value());
  ::unlink(path.c_str());
  EXPECT_EQ(Dump(doc), (Doc{{kCommon, {}}, {"t", {{"c", "3"}}}}));

  doc.LoadText("[u]\nd = 4");
  EXPECT_EQ(Dump(doc), (Doc{{kCommon, {}}, {"u", {{"d", "4"}}}}));
}

// ---- Rendering ----

// A file line that the reader stores as exactly `value` under "k".
std::string QuotedLine(const std::string& key, const std::string& value) {
  return key + " = \"" + value + "\"";
}

TEST(BrivelString, ValueRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "k = plain"},
      {" x", "k = \" x\""},
      {"x ", "k = \"x \""},
      {"\"q\"", "k = `\"q\"`"},
      {"'q'", "k = \"'q'\""},
      {"`q`", "k = \"`q`\""},
      {"\"\"", "k = `\"\"`"},
      {"\"", "k = \""},
      {"\"q'", "k = \"q'"},
      {"", "k = "},
      {"\tx", "k = \"\tx\""},
      {"x\r", "k = \"x\r\""},
      {"\fx", "k = \"\fx\""},
      {" x\"", "k = \" x\"\""},           // rule 1 before rule 2
      {"'x ", "k = \"'x \""},
      {"x\v", "k = x\v"},                // vertical tab: no rule 1
      {"\xC2\xA0x", "k = \xC2\xA0x"},    // no-break space: no rule 1
      {"x\xE3\x80\x80", "k = x\xE3\x80\x80"},
      {"'", "k = '"},
      {"'q\"", "k = 'q\""},
      {"a = b", "k = a = b"},
      {"\"a\" \"b\"", "k = `\"a\" \"b\"`"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE("value |" + Visible(value) + "|");
    const Brivel doc = Load(QuotedLine("k", value));
    ASSERT_EQ(doc.GetString("", "k"), value);
    EXPECT_EQ(doc.String(), want);
  }
}

TEST(BrivelString, DocumentLayout) {
  const std::pair<std::string, std::string> cases[] = {
      // The example document.
      {"top = 1\n[s]\na = \"  padded  \"\nb = '\"q\"'\nc = \"'q'\"\ne =",
       "top = 1\n\n[s]\na = \"  padded  \"\nb = `\"q\"`\nc = \"'q'\"\ne = "},
      {"", ""},
      {"# only a comment", ""},
      {"a = 1\nb=2", "a = 1\nb = 2"},
      {"[s]\nk = v", "[s]\nk = v"},
      {"[s]\n[t]\n[u]\nk = v", "[s]\n\n[t]\n\n[u]\nk = v"},
      {"x = 1\n[s]\n[t]", "x = 1\n\n[s]\n\n[t]"},
      {"[s]\nk = v\n[BuiltCommon]\ntop = 1", "top = 1\n\n[s]\nk = v"},
      {"[t]\na = 1\n[s]\nb = 2\n[t]\nc = 3", "[t]\na = 1\nc = 3\n\n[s]\nb = 2"},
      {"key  value\na=\"x\"", "key = value\na = x"},
  };
  for (const auto& [file, want] : cases) {
    SCOPED_TRACE("file |" + Visible(file) + "|");
    EXPECT_EQ(Load(file).String(), want);
  }
}

TEST(BrivelString, KeyWithBracketAndValueWithBracketReadsBackAsHeader) {
  // Nothing is escaped: this pair renders as a header line.
  const Brivel doc = Load("[a = \"b]\"");
  ASSERT_EQ(doc.GetString("", "[a"), "b]");
  EXPECT_EQ(doc.String(), "[a = b]");
  EXPECT_EQ(Dump(Load(doc.String())), (Doc{{kCommon, {}}, {"a = b", {}}}));
}

// Round trip over generated documents.
//
// A loaded document holds: section names that are non-empty, hold no LF and
// neither begin nor end with white space; keys with the same properties that
// moreover hold no "=" and begin with neither "#" nor ";"; values that hold
// no LF. The generator below writes such a document with every value in
// double quotes (the reader then stores any such value exactly) and checks
// that the reader gives back exactly what was generated.
//
// The rendering of such a document reads back to the same document except in
// two cases, which the generator avoids:
//   - a value written bare (rule 4) whose first or last character is white
//     space other than tab, LF, FF, CR and space (vertical tab, U+0085,
//     U+00A0, U+2000 and the like): the reader trims it away;
//   - a key that begins with "[" whose value, written bare, ends with "]":
//     the line reads back as a section header.
// Everything else is representable: names and keys are written as they are,
// and every quoted rendering puts one pair of quotes that the reader strips.
class RoundTrip {
 public:
  explicit RoundTrip(uint32_t seed) : rng_(seed) {}

  // Text of 1..max pieces of the alphabet, possibly with white space inside.
  std::string Text(size_t max) {
    static const std::vector<std::string> kAlphabet = {
        "a", "b", "Z", "0", " ", "  ", "\t", "\"", "'", "`", "[", "]", "=",
        "#", ";", "\r", "\v", "\f", "\xC3\xA9", "\xE4\xB8\xAD",
        "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", "\xE2\x80\xA8", "\xEF\xBB\xBF",
        "\xFF", "\xC2", "\x80", "\xF0\x9F\x98\x80", "\\", "<", ">", "domain",
    };
    std::uniform_int_distribution<size_t> len(1, max);
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    std::string out;
    for (size_t n = len(rng_); n > 0; --n) out += kAlphabet[pick(rng_)];
    return out;
  }

  // A name or key that the reader can hold.
  std::string Name(bool isKey) {
    for (;;) {
      std::string s(TrimSpace(Text(4)));
      if (s.empty()) continue;
      if (isKey && (s.find('=') != std::string::npos || s[0] == '#' || s[0] == ';'))
        continue;
      return s;
    }
  }

  static bool EdgeSpace(const std::string& v) {
    return LeadingSpaceLength(v) > 0 || TrailingSpaceLength(v) > 0;
  }
  static bool RenderSpace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  }
  // True when the renderer writes the value bare.
  static bool Bare(const std::string& v) {
    if (v.empty()) return true;
    if (RenderSpace(v.front()) || RenderSpace(v.back())) return false;
    const char q = v.front();
    return !(v.size() >= 2 && q == v.back() && (q == '"' || q == '\'' || q == '`'));
  }
  static bool Representable(const std::string& key, const std::string& v) {
    if (!Bare(v)) return true;
    if (EdgeSpace(v)) return false;
    return !(key[0] == '[' && !v.empty() && v.back() == ']');
  }

  std::string Value(const std::string& key) {
    std::uniform_int_distribution<int> kind(0, 9);
    for (;;) {
      std::string v = kind(rng_) == 0 ? std::string() : Text(6);
      if (Representable(key, v)) return v;
    }
  }

  // A document: the implicit section first, then unique names.
  Doc Generate() {
    std::uniform_int_distribution<int> sections(0, 4), keys(0, 4);
    Doc doc;
    doc.emplace_back(kCommon, Pairs{});
    for (int n = sections(rng_); n > 0; --n) {
      std::string name = Name(false);
      bool dup = false;
      for (const auto& s : doc) dup = dup || s.first == name;
      if (!dup) doc.emplace_back(std::move(name), Pairs{});
    }
    for (auto& [name, pairs] : doc) {
      for (int n = keys(rng_); n > 0; --n) {
        std::string key = Name(true);
        bool dup = false;
        for (const auto& p : pairs) dup = dup || p.first == key;
        if (!dup) pairs.emplace_back(key, Value(key));
      }
    }
    return doc;
  }

  // The document written with every value quoted.
  static std::string QuotedFile(const Doc& doc) {
    std::string out;
    for (const auto& [name, pairs] : doc) {
      if (name != kCommon) out += "[" + name + "]\n";
      for (const auto& [k, v] : pairs) out += QuotedLine(k, v) + "\n";
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

TEST(BrivelString, RoundTripOverGeneratedDocuments) {
  RoundTrip gen(20240611);
  int bare = 0, quoted = 0;
  for (int i = 0; i < 2000; ++i) {
    const Doc want = gen.Generate();
    const std::string file = RoundTrip::QuotedFile(want);
    SCOPED_TRACE("document " + std::to_string(i) + ":\n" + Visible(want));
    const Brivel first = Load(file);
    ASSERT_EQ(Dump(first), want) << "file read wrongly: " << Visible(file);
    const std::string text = first.String();
    const Doc again = Dump(Load(text));
    ASSERT_EQ(again, want) << "rendering: |" << Visible(text) << "|\nread back:\n"
                           << Visible(again);
    for (const auto& s : want) {
      for (const auto& p : s.second) (RoundTrip::Bare(p.second) ? bare : quoted)++;
    }
  }
  // The generator covers both kinds of value line.
  EXPECT_GT(bare, 1000);
  EXPECT_GT(quoted, 1000);
}

}  // namespace
}  // namespace brivel
