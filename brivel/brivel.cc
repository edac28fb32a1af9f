#include "brivel/brivel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <re2/re2.h>

#include "brivel/text.h"

namespace brivel {
namespace {

// "<op> <path>: <the C library's text for err>".
std::string ErrnoText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace

// The open never waits (O_NONBLOCK: a FIFO without a writer would hold it
// for ever) and never takes a terminal as the controlling one.
std::expected<std::string, Error> ReadWholeFile(const std::string& path,
                                                size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoText("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoText("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Fail(ErrnoText("open", path, EISDIR));
    return Fail("open " + path + ": not a regular file");
  }
  // O_NONBLOCK means nothing to a regular file's reads.
  std::string out;
  if (st.st_size > 0) {
    out.reserve(static_cast<size_t>(
        std::min<uintmax_t>(static_cast<uintmax_t>(st.st_size), max_bytes)));
  }
  char buf[16384];
  for (;;) {
    // Asks for one byte past the limit at most; that byte is never kept.
    const size_t left = max_bytes - out.size();
    const size_t want = left < sizeof buf ? left + 1 : sizeof buf;
    const ssize_t n = ::read(fd, buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoText("read", path, err));
    }
    if (static_cast<size_t>(n) > left) {
      ::close(fd);
      return Fail("read " + path + ": file larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// A value as stored: one pair of equal quotes around it goes, nothing else.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && IsQuote(value.front()) &&
      value.front() == value.back()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The candidates that `pattern` finds a match in, in their order. An empty
// pattern takes them all; one that does not compile takes none.
std::vector<std::string> Filter(const std::vector<std::string>& candidates,
                                std::string_view pattern) {
  if (pattern.empty()) return candidates;
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  std::vector<std::string> out;
  if (!re.ok()) return out;
  for (const std::string& c : candidates) {
    // The engine matches characters; an invalid byte is one character.
    if (RE2::PartialMatch(ReplaceInvalidUtf8(c), re)) out.push_back(c);
  }
  return out;
}

// Rule 1 of the renderer: the characters that the class \s stands for.
bool IsRenderSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

Brivel::Brivel() : commonField("BuiltCommon") {}

std::expected<void, Error> Brivel::LoadFile(const std::string& path,
                                            size_t max_bytes) {
  const auto text = ReadWholeFile(path, max_bytes);
  if (!text) return std::unexpected(text.error());
  LoadText(*text);
  return {};
}

void Brivel::LoadText(std::string_view text) {
  data = std::string(TrimSpace(text));
  parse();
}

void Brivel::parse() {
  std::string current = commonField;
  std::map<std::string, Section, std::less<>> sections;
  std::map<std::string, std::vector<std::string>, std::less<>> keyLists;
  sections.emplace(commonField, Section{});
  nameList.assign(1, commonField);

  std::string_view rest = data;
  for (;;) {
    const size_t lf = rest.find('\n');
    const std::string_view line = TrimSpace(rest.substr(0, lf));
    if (lf == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(lf + 1);
    }

    if (line.size() >= 3 && line.front() != '#' && line.front() != ';') {
      if (line.front() == '[' && line.back() == ']') {
        const std::string_view name =
            TrimSpace(line.substr(1, line.size() - 2));
        if (!name.empty()) {
          current = std::string(name);
          if (sections.try_emplace(current).second) nameList.push_back(current);
        }
      } else {
        size_t sep = line.find('=');
        if (sep == std::string_view::npos) sep = line.find(' ');
        if (sep != std::string_view::npos) {
          const std::string_view key = TrimSpace(line.substr(0, sep));
          const std::string_view value = TrimSpace(line.substr(sep + 1));
          Section& section = sections.find(current)->second;
          if (!key.empty() && section.find(key) == section.end()) {
            keyLists[current].emplace_back(key);
            section.emplace(std::string(key), std::string(Unquote(value)));
          }
        }
      }
    }
    if (lf == std::string_view::npos) break;
  }

  dataMap = std::move(sections);
  dataKeyList = std::move(keyLists);
}

std::string_view Brivel::sectionName(std::string_view section) const {
  return section.empty() ? std::string_view(commonField) : section;
}

std::vector<std::string> Brivel::GetNames(std::string_view pattern) const {
  if (!dataMap) return {};
  return Filter(nameList, pattern);
}

std::vector<std::string> Brivel::GetNameKeys(std::string_view section,
                                             std::string_view pattern) const {
  if (!dataKeyList) return {};
  const auto it = dataKeyList->find(sectionName(section));
  if (it == dataKeyList->end()) return {};
  return Filter(it->second, pattern);
}

std::string Brivel::GetString(std::string_view section,
                              std::string_view key) const {
  if (!dataMap) return {};
  const auto s = dataMap->find(sectionName(section));
  if (s == dataMap->end()) return {};
  const auto v = s->second.find(key);
  if (v == s->second.end()) return {};
  return v->second;
}

std::string Brivel::String() const {
  std::string out;
  // Lines are joined with "\n"; every line written is non-empty.
  const auto startLine = [&out] {
    if (!out.empty()) out += '\n';
  };
  for (const std::string& name : GetNames("")) {
    if (name != commonField) {
      // Every header but one that opens the text follows an empty line.
      if (!out.empty()) out += '\n';
      startLine();
      out += '[';
      out += name;
      out += ']';
    }
    for (const std::string& key : GetNameKeys(name, "")) {
      const std::string value = GetString(name, key);
      startLine();
      out += key;
      out += " = ";
      const char first = value.empty() ? '\0' : value.front();
      const char last = value.empty() ? '\0' : value.back();
      if (!value.empty() && (IsRenderSpace(first) || IsRenderSpace(last))) {
        out += '"' + value + '"';
      } else if (value.size() >= 2 && first == '"' && last == '"') {
        out += '`' + value + '`';
      } else if (value.size() >= 2 && first == last &&
                 (first == '\'' || first == '`')) {
        out += '"' + value + '"';
      } else {
        out += value;
      }
    }
  }
  return out;
}

}  // namespace brivel
