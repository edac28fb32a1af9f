#include "vexal/json_reader.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

namespace vexal::json {
namespace {

using Json = nlohmann::json;

// Folds `key` under Unicode simple case folding into lower-case ASCII in
// `buf`. Returns the folded key, or an empty view when it cannot equal any
// member key (one holds a character whose folding is not ASCII, or it is
// longer than `buf`; no member key is empty or longer).
std::string_view FoldKey(std::string_view key, char (&buf)[32]) {
  size_t n = 0;
  for (size_t i = 0; i < key.size();) {
    if (n == sizeof buf) return {};
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A'))
                                        : static_cast<char>(c);
      i += 1;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F long s
      buf[n++] = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A Kelvin sign
      buf[n++] = 'k';
      i += 3;
    } else {
      return {};
    }
  }
  return {buf, n};
}

// Whether the folded key equals the member key `key` in ASCII lower case.
bool MatchesFolded(std::string_view folded, std::string_view key) {
  if (folded.size() != key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (folded[i] != c) return false;
  }
  return true;
}

const char* Wanted(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kText: return "text";
    case Node::Kind::kCount: return "non-negative integer";
    case Node::Kind::kHint: return "text";
    case Node::Kind::kObject: return "object";
    case Node::Kind::kArray: return "array";
  }
  return "";
}

// Where the next value goes: nothing (skipped), a member of an object, or
// the next element of an array (`element`, with `target` the vector). A
// checked member's slot has its node and no target: its value is checked,
// not stored.
struct Slot {
  const Node* node = nullptr;  // nullptr: skipped
  void* target = nullptr;
  std::string_view name;  // the member's key, for messages
  bool element = false;
};

// An object or array being filled.
struct Frame {
  const Node* node;
  void* target;
  std::string_view name;  // the key that led here; empty for the root and
                          // for elements
  bool element;           // an element of the array in the frame below
  size_t index = 0;       // an element: its position; an array: the number
                          // of elements begun
};

class Handler {
 public:
  Handler(const Node& root, void* target) : root_{&root, target, {}, false} {}

  DecodeErrors TakeErrors() {
    DecodeErrors errors;
    if (syntax_error_) errors.syntax = Error{std::move(*syntax_error_)};
    if (type_error_) errors.type = Error{std::move(*type_error_)};
    return errors;
  }
  bool failed() const { return syntax_error_.has_value(); }

  // The SAX interface of nlohmann::json.
  bool null() {
    if (skip_depth_ > 0) return true;
    const Slot slot = Current();
    if (slot.node == nullptr) return true;
    if (!Room(slot)) return false;
    if (!slot.node->lenient) {
      if (void* target = Materialize(slot)) slot.node->empty(target);
    }
    Consumed();
    return true;
  }
  bool boolean(bool) { return Other("bool"); }
  // Only negative integers come here; the others come as number_unsigned.
  bool number_integer(Json::number_integer_t) { return Other("number"); }
  bool number_unsigned(Json::number_unsigned_t value) {
    return Store({Node::Kind::kCount, Node::Kind::kHint}, "number",
                 [value](Node::Kind kind, void* target) {
                   if (kind == Node::Kind::kCount) {
                     *static_cast<std::optional<uint64_t>*>(target) = value;
                   } else {
                     static_cast<std::string*>(target)->assign(std::to_string(value));
                   }
                 });
  }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return Other("number");
  }
  bool binary(Json::binary_t&) { return Other("binary"); }
  bool string(Json::string_t& value) {
    return Store({Node::Kind::kText, Node::Kind::kHint}, "string",
                 [&value](Node::Kind, void* target) {
                   static_cast<std::string*>(target)->assign(value);
                 });
  }

  bool start_object(std::size_t) { return StartContainer(Node::Kind::kObject, "object"); }
  bool end_object() { return End(); }
  bool start_array(std::size_t) { return StartContainer(Node::Kind::kArray, "array"); }
  bool end_array() { return End(); }

  bool key(Json::string_t& key) {
    if (skip_depth_ > 0) return true;
    char buf[32];
    const std::string_view folded = FoldKey(key, buf);
    const Frame& f = frames_.back();
    pending_ = {};
    for (const Member& m : f.node->members) {
      if (!folded.empty() && MatchesFolded(folded, m.key)) {
        pending_ = {m.node, m.field(f.target), m.key, false};
        break;
      }
    }
    return true;
  }

  // The reader's message without the bytes it last read.
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::json::exception& error) {
    std::string text = error.what();
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const size_t at = text.find(quoted); at != std::string::npos) {
      text.erase(at, quoted.size());
    } else if (const size_t rest = text.find("; last read: ");
               rest != std::string::npos) {
      text.erase(rest);
    }
    syntax_error_ = std::move(text);
    return false;
  }

 private:
  // The slot the next value fills.
  Slot Current() const {
    if (frames_.empty()) return root_;
    const Frame& f = frames_.back();
    if (f.node->kind == Node::Kind::kArray) {
      return {f.node->element, f.target, {}, true};
    }
    return pending_;
  }

  // Whether `slot` may be filled: false, with the error kept, for an
  // element past its array's limit.
  bool Room(const Slot& slot) {
    if (!slot.element) return true;
    const Frame& array = frames_.back();
    const size_t max = array.node->max_elements;
    if (max == 0 || array.index < max) return true;
    syntax_error_ =
        "json: more than " + std::to_string(max) + " elements at \"" + FramesPath() + "\"";
    return false;
  }

  // The storage of `slot`: a new element for an element slot.
  void* Materialize(const Slot& slot) {
    if (!slot.element) return slot.target;
    Frame& array = frames_.back();
    ++array.index;
    return array.node->append(slot.target);
  }

  // A value has been stored into the slot of an object's member.
  void Consumed() {
    if (!frames_.empty() && frames_.back().node->kind == Node::Kind::kObject) {
      pending_ = {};
    }
  }

  // A scalar of JSON type `type` that nodes of the `kinds` take: `put`
  // puts it into the slot's storage, given the node's kind.
  template <typename Put>
  bool Store(std::initializer_list<Node::Kind> kinds, const char* type, Put put) {
    if (skip_depth_ > 0) return true;
    const Slot slot = Current();
    if (slot.node == nullptr) return true;
    if (!Room(slot)) return false;
    if (std::ranges::find(kinds, slot.node->kind) == kinds.end()) {
      Mismatch(slot, type);
      return true;
    }
    if (void* target = Materialize(slot)) put(slot.node->kind, target);
    Consumed();
    return true;
  }

  // A scalar of JSON type `type` that no node takes.
  bool Other(const char* type) {
    if (skip_depth_ > 0) return true;
    const Slot slot = Current();
    if (slot.node == nullptr) return true;
    if (!Room(slot)) return false;
    Mismatch(slot, type);
    return true;
  }

  bool StartContainer(Node::Kind kind, const char* type) {
    const Slot slot = skip_depth_ > 0 ? Slot{} : Current();
    if (slot.node == nullptr) {
      ++skip_depth_;
      return true;
    }
    if (!Room(slot)) return false;
    if (slot.node->kind != kind) {
      Mismatch(slot, type);
      ++skip_depth_;
      return true;
    }
    if (!slot.element && slot.target == nullptr) {  // checked, not stored
      ++skip_depth_;
      return true;
    }
    const size_t index = slot.element ? frames_.back().index : 0;
    void* target = Materialize(slot);
    slot.node->empty(target);
    frames_.push_back({slot.node, target, slot.name, slot.element, index});
    pending_ = {};
    return true;
  }

  bool End() {
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else {
      frames_.pop_back();
    }
    Consumed();
    return true;
  }

  // A value of JSON type `type` where `slot` wants another: the slot is
  // emptied (an element is added empty) and the first mismatch is kept; a
  // lenient slot passes the value over instead. A container is then
  // skipped by the caller.
  void Mismatch(const Slot& slot, const char* type) {
    if (slot.node->lenient) {
      Consumed();
      return;
    }
    std::string path;
    if (!type_error_) path = Path(slot);
    if (void* target = Materialize(slot)) slot.node->empty(target);
    Consumed();
    if (type_error_) return;
    type_error_ = std::string("json: type error at ") + path + ": " + type +
                  " where " + Wanted(slot.node->kind) + " expected";
  }

  // Where the innermost container sits, e.g. "Response.RecordList[2]"; ""
  // for the root.
  std::string FramesPath() const {
    std::string path;
    for (const Frame& f : frames_) {
      if (f.element) {
        path += "[" + std::to_string(f.index) + "]";
      } else if (!f.name.empty()) {
        if (!path.empty()) path += ".";
        path += f.name;
      }
    }
    return path;
  }

  // Where `slot` sits, e.g. "Response.RecordList[2].TTL"; "top level" for
  // the root.
  std::string Path(const Slot& slot) const {
    std::string path = FramesPath();
    if (slot.element) {
      path += "[" + std::to_string(frames_.back().index) + "]";
    } else if (!slot.name.empty()) {
      if (!path.empty()) path += ".";
      path += slot.name;
    }
    return path.empty() ? "top level" : "\"" + path + "\"";
  }

  const Slot root_;
  Slot pending_;
  std::vector<Frame> frames_;
  size_t skip_depth_ = 0;  // > 0 while inside a skipped container
  std::optional<std::string> syntax_error_;
  std::optional<std::string> type_error_;
};

}  // namespace

DecodeErrors Decode(std::string_view body, const Node& root, void* target) {
  DecodeErrors errors;
  // The parser would skip a byte-order mark, which is no white space, and
  // would take a NUL byte for the end of the input. Raw NUL is valid nowhere
  // in JSON (inside strings it must be escaped).
  if (body.starts_with("\xEF\xBB\xBF")) {
    errors.syntax =
        Error{"json: syntax error at byte 1: byte-order mark before value"};
    return errors;
  }
  if (const size_t nul = body.find('\0'); nul != std::string_view::npos) {
    errors.syntax = Error{"json: syntax error at byte " +
                          std::to_string(nul + 1) + ": NUL byte"};
    return errors;
  }
  Handler handler(root, target);
  bool ok = false;
  try {
    ok = Json::sax_parse(body.data(), body.data() + body.size(), &handler);
  } catch (const std::exception& e) {
    errors.syntax = Error{std::string("json: ") + e.what()};
    return errors;
  } catch (...) {
    errors.syntax = Error{"json: unknown failure"};
    return errors;
  }
  const bool syntax_failed = handler.failed();
  errors = handler.TakeErrors();
  if (!syntax_failed && !ok) errors.syntax = Error{"json: parse stopped"};
  return errors;
}

}  // namespace vexal::json
