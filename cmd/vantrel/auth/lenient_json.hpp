#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A JSON reader as lenient as the streaming decoders that produce identity
// documents elsewhere: invalid UTF-8 and lone surrogates become U+FFFD,
// member names match by exact name first and then without regard to letter
// case, a member of the wrong type is skipped while the rest still counts,
// and of duplicate members the later one wins, decoded over the earlier. The
// document is never held as a tree: each value lands where the field table
// of the enclosing record sends it.
namespace vantrel::lenient {

struct Field;
struct ListOps;

using Instant = std::optional<std::chrono::system_clock::time_point>;

// A record: its object and the fields its members fill.
struct Record {
  void* object;
  std::span<const Field> fields;
};

// A list, filled element by element.
struct List {
  void* list;
  const ListOps* ops;
};

// Where one JSON value goes; monostate: it is skipped. A text that may be
// absent (optional string) becomes present, and stays as it was, when its
// member holds a value of another type; null makes it absent again. An
// Instant takes a text read as RFC 3339; another or an empty text clears it.
using Place = std::variant<std::monostate, Record, List, std::string*, std::optional<std::string>*,
                           bool*, Instant*>;

// One member of a record: its name (lower-case ASCII) and the place in the
// record it fills.
struct Field {
  std::string_view name;
  Place (*place)(void* record);
};

struct ListOps {
  void (*open)(void* list);                         // an array begins
  void (*close)(void* list, std::size_t length);    // it ended with `length` elements
  Place (*element)(void* list, std::size_t index);  // grows the list as needed
  void (*null)(void* list);                         // the member is null
};

// Fields<T>::list, specialised for every record type: its field table.
template <class T>
struct Fields;

// Decodes `body` into `root`. False when the body is not exactly one
// well-formed JSON value, blanks around it aside; what was filled until then
// stays, so callers start over from an empty document.
bool decode(std::string_view body, Place root);

// The place of a value, by its type.
inline Place placeOf(std::string& value) { return &value; }
inline Place placeOf(std::optional<std::string>& value) { return &value; }
inline Place placeOf(bool& value) { return &value; }
inline Place placeOf(Instant& value) { return &value; }
template <class T>
Place placeOf(std::vector<T>& value);
template <class T>
Place placeOf(std::optional<std::vector<T>>& value);
template <class T>
requires requires { Fields<T>::list; }
Place placeOf(T& value) { return Record{&value, Fields<T>::list}; }

namespace detail {

template <class T>
struct VectorOps {
  static void open(void*) {}
  static void close(void* list, std::size_t length) {
    static_cast<std::vector<T>*>(list)->resize(length);
  }
  static Place element(void* list, std::size_t index) {
    auto& elements = *static_cast<std::vector<T>*>(list);
    if (elements.size() <= index) elements.resize(index + 1);
    return placeOf(elements[index]);
  }
  static void null(void* list) { static_cast<std::vector<T>*>(list)->clear(); }
  static constexpr ListOps ops{open, close, element, null};
};

// A list that null makes absent, told apart from an empty one.
template <class T>
struct OptionalVectorOps {
  using Type = std::optional<std::vector<T>>;
  static void open(void* list) {
    if (!*static_cast<Type*>(list)) static_cast<Type*>(list)->emplace();
  }
  static void close(void* list, std::size_t length) { (*static_cast<Type*>(list))->resize(length); }
  static Place element(void* list, std::size_t index) {
    return VectorOps<T>::element(&**static_cast<Type*>(list), index);
  }
  static void null(void* list) { static_cast<Type*>(list)->reset(); }
  static constexpr ListOps ops{open, close, element, null};
};

template <class C, class V>
C classOf(V C::*);

}  // namespace detail

template <class T>
Place placeOf(std::vector<T>& value) {
  return List{&value, &detail::VectorOps<T>::ops};
}

template <class T>
Place placeOf(std::optional<std::vector<T>>& value) {
  return List{&value, &detail::OptionalVectorOps<T>::ops};
}

// The field function for a data member: {"name", member<&Record::Name>}.
template <auto Member>
Place member(void* record) {
  using Class = decltype(detail::classOf(Member));
  return placeOf(static_cast<Class*>(record)->*Member);
}

}  // namespace vantrel::lenient
