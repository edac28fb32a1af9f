// Compact JSON text of one flat object, for the request bodies of the API
// 3.0 client: keys with text or unsigned numbers, nothing nested.
//
//   JsonObjectWriter w;
//   w.Add("Domain", "example.com");
//   w.Add("Limit", 3000);
//   w.Text();  // {"Domain":"example.com","Limit":3000}
//
// The members come out in the order they were added, without white space;
// a key added twice is written twice. Numbers are written in decimal. Keys
// and texts are written as JSON strings (AppendJsonEscaped between quotes).
// Keys and texts must be well-formed UTF-8: one that is not in any of them
// makes the whole object fail, and Text() gives none from then on.
#ifndef VEXAL_JSON_WRITER_H_
#define VEXAL_JSON_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexal {

// What AppendJsonEscaped does with text that is not well-formed UTF-8
// (brivel::DecodeUtf8: an overlong form, a surrogate, a value above
// U+10FFFF, a sequence cut short, a lone continuation byte, a byte C0, C1,
// F5..FF).
enum class IllFormedUtf8 {
  kFail,     // stops there and returns false
  kReplace,  // writes each byte that starts no well-formed sequence as \ufffd
};

// Appends `text` to `out` escaped for the inside of a JSON string, quotes
// not included, as nlohmann::json's dump() escapes it with its default
// arguments, byte for byte:
//   \" \\ \b \f \n \r \t  for '"', '\', 08, 0C, 0A, 0D, 09
//   \u00xx             for the other bytes 00..1F, in lower-case hex ("\u001f")
//   unchanged          7F and well-formed UTF-8, non-ASCII included
// False when `text` is not well-formed UTF-8 and `ill_formed` is kFail (what
// came before the first such byte is appended); true otherwise.
bool AppendJsonEscaped(std::string& out, std::string_view text, IllFormedUtf8 ill_formed);

class JsonObjectWriter {
 public:
  // Adds "key":"text".
  void Add(std::string_view key, std::string_view text);
  // Adds "key":number.
  void Add(std::string_view key, uint64_t number);

  // The object's text, "{}" when nothing was added; none when a key or
  // text added was not well-formed UTF-8.
  std::optional<std::string> Text() const;

 private:
  // Writes the separator and the key, up to and including the ':'.
  void AddKey(std::string_view key);
  // Writes `text` as a JSON string; clears valid_ on ill-formed UTF-8.
  void AddString(std::string_view text);

  std::string out_ = "{";
  bool valid_ = true;
};

}  // namespace vexal

#endif  // VEXAL_JSON_WRITER_H_
