// brivel: an INI document held in memory.
//
// A document loads one file (or text it is given), parses it into named
// sections of key/value pairs, answers queries on them and renders itself back as INI text. It
// records the order in which sections and keys first appear. Pairs before
// the first section header belong to the implicit section, named by
// commonField ("BuiltCommon"); an empty section name in a query means it.
//
// A document has no lock: create, load and read it within one thread.
#ifndef BRIVEL_BRIVEL_H_
#define BRIVEL_BRIVEL_H_

#include <cstddef>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/error.h"

namespace brivel {

// Reads the whole regular file at `path`, failing as Brivel::LoadFile
// describes: with the failing call, the path and the platform's text; with
// "not a regular file" (or "Is a directory") before a byte is read for
// anything but a regular file; with "file larger than <max_bytes> bytes"
// once more than `max_bytes` bytes have arrived (at most `max_bytes` + 1
// are read). The bytes are returned as they are in the file.
std::expected<std::string, Error> ReadWholeFile(const std::string& path,
                                                size_t max_bytes);

class Brivel {
 public:
  // A new document: no data, no sections, commonField "BuiltCommon".
  Brivel();

  // A size limit for LoadFile that never applies.
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  // Reads the whole file at `path`, then loads its content as LoadText
  // does. On a read failure returns the failing call, the path and the
  // platform's text for the error ("open /x.ini: No such file or
  // directory", "open /etc: Is a directory") and leaves the document
  // untouched. File content never fails. Meant to be called once per
  // document; a second load replaces the first one's sections.
  //
  // Only a regular file (or a symbolic link to one) is read. Anything else
  // fails at once, before a byte is read, as "open <path>: not a regular
  // file" ("Is a directory" for a directory): a FIFO, with a writer or
  // without (the open does not wait for one), a socket, a device such as
  // /dev/zero or a terminal (never made the controlling terminal).
  //
  // A file of more than `max_bytes` bytes fails as a read error ("read
  // /x.ini: file larger than 1048576 bytes"), the document untouched: at
  // most `max_bytes` + 1 bytes are read and held, so a file that grows
  // while it is read fails too. A file of exactly `max_bytes` bytes loads.
  // The default reads files of any size.
  std::expected<void, Error> LoadFile(const std::string& path,
                                      size_t max_bytes = kNoLimit);

  // Trims `text` and parses it: the same as LoadFile on a file holding
  // `text`, without the file. Never fails. A second load replaces the first
  // one's sections.
  void LoadText(std::string_view text);

  // Section names in order of first appearance (the implicit section first)
  // that `pattern` matches anywhere (RE2 syntax, UTF-8, unanchored search).
  // An empty pattern yields all names; a pattern that does not compile
  // yields none. A document never loaded yields none.
  std::vector<std::string> GetNames(std::string_view pattern) const;

  // Keys of `section` in order of first appearance, filtered by `pattern` as
  // in GetNames. Empty when the section is missing or holds no key.
  std::vector<std::string> GetNameKeys(std::string_view section,
                                       std::string_view pattern) const;

  // The value of `key` in `section`, or "" when either is missing.
  std::string GetString(std::string_view section, std::string_view key) const;

  // The document as INI text that LoadText reads back to the same sections,
  // keys and values wherever the dialect can represent them.
  std::string String() const;

 private:
  using Section = std::map<std::string, std::string, std::less<>>;

  // Builds dataMap, nameList and dataKeyList from data.
  void parse();
  // The stored name of `section`: commonField when it is empty.
  std::string_view sectionName(std::string_view section) const;

  std::string data;
  std::optional<std::map<std::string, Section, std::less<>>> dataMap;
  std::vector<std::string> nameList;
  std::optional<std::map<std::string, std::vector<std::string>, std::less<>>>
      dataKeyList;
  std::string commonField;
};

}  // namespace brivel

#endif  // BRIVEL_BRIVEL_H_
