// A JSON reader driven by a schema: nlohmann's SAX parser checks the syntax,
// and one handler fills plain structs by key, as the schema describes them.
//
// Every reply of either provider API is read by it, so all are read alike:
// the body is exactly one JSON value with optional white space around it (a
// byte-order mark is not white space, a NUL byte is an error); keys match a
// member's key under ASCII letter case and Unicode simple case folding (the
// only non-ASCII characters that fold into ASCII are U+017F, to "s", and
// U+212A, to "k"); unknown keys are skipped with their values at any depth;
// every occurrence of a key is applied in order, so a later duplicate
// replaces an earlier one; null empties the member (an array element that is
// null stays in the array, empty); a value of the wrong type empties the
// member too, decoding goes on, and the call fails at the end with a type
// error naming the first mismatch ("json: type error at \"A.B[2].C\": number
// where text expected"). The parser keeps its nesting stack on the heap and
// so does the handler, so no nesting depth can exhaust the call stack. Error
// texts never quote the body: a reply may quote anything, secrets included.
//
// A schema is a set of constexpr Nodes, one per JSON value position:
//
//   struct Item { std::string Name; std::optional<uint64_t> Id; };
//   struct Reply { std::vector<Item> Items; };
//   constexpr json::Member kItemMembers[] = {
//       json::Field<&Item::Name>("Name", json::kText),
//       json::Field<&Item::Id>("Id", json::kCount)};
//   constexpr json::Node kItem = json::ObjectNode<Item>(kItemMembers);
//   constexpr json::Node kItems = json::ArrayNode<Item>(kItem);
//   constexpr json::Member kReplyMembers[] = {
//       json::Field<&Reply::Items>("Items", kItems)};
//   constexpr json::Node kReply = json::ObjectNode<Reply>(kReplyMembers);
//   ... json::DecodeInto(body, kReply, reply)
//
// Value kinds: kText (a JSON string into std::string), kCount (a
// non-negative integer that fits in 64 bits into std::optional<uint64_t>;
// a negative or fractional number, or one past 2^64 - 1, is a type error),
// objects (a struct, members listed) and arrays (a std::vector of an
// element node's type, optionally of at most so many elements:
// "json: more than N elements at \"A.B\"", a syntax error).
//
// A hint is read leniently, for values that only steer the client (a
// count that says whether more pages follow) or that it only sends back as
// listed (a record's weight): kHint takes a JSON string,
// or a non-negative integer as its decimal text, into std::string, and
// HintObjectNode an object; a value of any other type under a hint's key,
// null included, is passed over (the member keeps what it held) and is
// never a type error.
//
// A checked member (json::Checked) is read as its node says, type errors
// and all, and its value is then dropped: for fields a reply must have
// right that the client never reads, so that a listing of thousands of
// records does not keep them. Only scalar nodes (kText, kCount, kHint).
#ifndef VEXAL_JSON_READER_H_
#define VEXAL_JSON_READER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexal/error.h"

namespace vexal::json {

struct Node;

// A member of an object: its key (as the API spells it; matched without
// regard to case), the node of its value, and where it lives in the object.
struct Member {
  std::string_view key;
  const Node* node;
  void* (*field)(void* object);
};

struct Node {
  enum class Kind : uint8_t { kText, kCount, kHint, kObject, kArray };
  Kind kind;
  // Empties the value at `target` (the type of this node).
  void (*empty)(void* target);
  std::span<const Member> members = {};  // kObject
  const Node* element = nullptr;         // kArray
  // kArray: appends an empty element to the vector at `target` and returns
  // the element.
  void* (*append)(void* target) = nullptr;
  // kArray: the most elements it takes (0: no limit). The element past it
  // stops the reading with an error that counts as a syntax error, so that
  // a peer cannot make a small body into millions of elements.
  size_t max_elements = 0;
  // A value this node does not take is passed over, not a type error.
  bool lenient = false;
};

namespace detail {
template <typename C, typename T>
C ClassOf(T C::*);
template <typename C, typename T>
T TypeOf(T C::*);

template <typename T>
void EmptyValue(void* target) {
  *static_cast<T*>(target) = T{};
}
template <typename T>
void* AppendElement(void* target) {
  auto* elements = static_cast<std::vector<T>*>(target);
  elements->emplace_back();
  return &elements->back();
}
template <auto M>
void* FieldOf(void* object) {
  using C = decltype(ClassOf(M));
  return &(static_cast<C*>(object)->*M);
}
}  // namespace detail

inline constexpr Node kText{Node::Kind::kText, &detail::EmptyValue<std::string>};
inline constexpr Node kCount{Node::Kind::kCount,
                             &detail::EmptyValue<std::optional<uint64_t>>};

inline constexpr Node kHint{Node::Kind::kHint, &detail::EmptyValue<std::string>, {},
                            nullptr, nullptr, 0, true};

template <typename T>
constexpr Node ObjectNode(std::span<const Member> members) {
  return Node{Node::Kind::kObject, &detail::EmptyValue<T>, members};
}

// An object read as a hint: a value that is not an object is passed over.
template <typename T>
constexpr Node HintObjectNode(std::span<const Member> members) {
  return Node{Node::Kind::kObject, &detail::EmptyValue<T>, members, nullptr, nullptr, 0, true};
}

template <typename T>
constexpr Node ArrayNode(const Node& element, size_t max_elements = 0) {
  return Node{Node::Kind::kArray, &detail::EmptyValue<std::vector<T>>, {},
              &element, &detail::AppendElement<T>, max_elements};
}

// The member `M` (a pointer to a data member) under `key`, read as `node`.
template <auto M>
constexpr Member Field(std::string_view key, const Node& node) {
  return Member{key, &node, &detail::FieldOf<M>};
}

// The key `key`, read as the scalar `node` and dropped: a value of the
// wrong type is a type error, as for a Field; nothing is stored.
constexpr Member Checked(std::string_view key, const Node& node) {
  return Member{key, &node, [](void*) -> void* { return nullptr; }};
}

// Decodes `body` by `root` into `target`, which must be an empty value of
// root's type. Returns the syntax error (the target then holds whatever
// was read before it) or, failing that, the first type error (the target
// holds the decoded value, mismatched members empty).
struct DecodeErrors {
  std::optional<Error> syntax;
  std::optional<Error> type;
};
DecodeErrors Decode(std::string_view body, const Node& root, void* target);

// Decodes `body` by `root`, whose type is T. On success or a type error
// `out` receives the decoded value (mismatched members empty) and the
// result is the type error, if any; on a syntax error `out` is left as it
// was.
template <typename T>
Status DecodeInto(std::string_view body, const Node& root, T& out) {
  T value{};
  DecodeErrors errors = Decode(body, root, &value);
  if (errors.syntax) return std::unexpected(std::move(*errors.syntax));
  out = std::move(value);
  if (errors.type) return std::unexpected(std::move(*errors.type));
  return {};
}

}  // namespace vexal::json

#endif  // VEXAL_JSON_READER_H_
