// The one JSON module of the system: value, parser, writers and record-reading helpers.
//
// Value model
//  - Objects built by Value::object() and every object produced by the parser keep their
//    members in ascending byte order of the keys; inserting a key again replaces its value.
//  - Objects built by Value::ordered_object() keep insertion order (records written in their
//    declared field order). sorted() turns a value into the all-sorted form.
//  - Numbers keep their exact source text ("1.50", "1e3", "-0", huge integers).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel::core::json {

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Value;

// One member of an object.
struct Member;

namespace detail {
struct Access;  // parser's direct access to the internals

// A block the parser cuts the storage of many small containers from, so that a parsed
// document costs a few allocations instead of one per array and object. The block goes
// back to the heap when the last container cut from it lets go of its storage.
struct Block;
void release_block(Block* block) noexcept;

// The elements of an array or object: a buffer of its own on the heap, or a part of a Block.
// Growing a part of a block moves the elements to a buffer of their own.
template <class T>
class Storage {
 public:
  Storage() noexcept = default;
  Storage(const Storage& o);
  Storage(Storage&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        block_(std::exchange(o.block_, nullptr)) {}
  Storage& operator=(Storage&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      block_ = std::exchange(o.block_, nullptr);
    }
    return *this;
  }
  Storage& operator=(const Storage&) = delete;
  ~Storage() { release(); }

  T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* begin() const noexcept { return data_; }
  T* end() const noexcept { return data_ + size_; }
  void reserve(std::size_t n) {
    if (n > capacity_) grow_to(n);
  }
  T& push_back(T&& v) {
    if (size_ == capacity_) grow_to(next_capacity());
    T* slot = new (data_ + size_) T(std::move(v));
    ++size_;
    return *slot;
  }
  // Inserts before index i and returns the new element.
  T& insert(std::size_t i, T&& v) {
    if (size_ == capacity_) grow_to(next_capacity());
    if (i == size_) return push_back(std::move(v));
    new (data_ + size_) T(std::move(data_[size_ - 1]));
    for (std::size_t j = size_ - 1; j > i; --j) data_[j] = std::move(data_[j - 1]);
    data_[i] = std::move(v);
    ++size_;
    return data_[i];
  }
  void erase(std::size_t i) noexcept {
    for (std::size_t j = i + 1; j < size_; ++j) data_[j - 1] = std::move(data_[j]);
    data_[--size_].~T();
  }
  T& back() const noexcept { return data_[size_ - 1]; }
  void clear() noexcept { truncate(0); }
  // Destroys the elements from index n on.
  void truncate(std::size_t n) noexcept {
    for (std::size_t i = n; i < size_; ++i) data_[i].~T();
    size_ = static_cast<std::uint32_t>(std::min<std::size_t>(n, size_));
  }
  std::size_t capacity() const noexcept { return capacity_; }
  // Takes n elements already constructed in a buffer with room for capacity, which is a part
  // of block (or a buffer of its own when block is null).
  void adopt(T* buffer, std::size_t n, std::size_t capacity, Block* block) noexcept {
    release();
    data_ = buffer;
    size_ = static_cast<std::uint32_t>(n);
    capacity_ = static_cast<std::uint32_t>(capacity);
    block_ = block;
  }

 private:
  std::size_t next_capacity() const {
    if (capacity_ >= UINT32_MAX / 2) throw std::length_error("JSON container too large");
    return capacity_ < 4 ? 4 : capacity_ * 2;
  }
  void grow_to(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("JSON container too large");
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
    for (std::size_t i = 0; i < size_; ++i) {
      new (fresh + i) T(std::move(data_[i]));
      data_[i].~T();
    }
    free_buffer();
    data_ = fresh;
    capacity_ = static_cast<std::uint32_t>(n);
  }
  void destroy_elements() noexcept {
    for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
  }
  void free_buffer() noexcept {
    if (block_ != nullptr)
      release_block(std::exchange(block_, nullptr));
    else if (data_ != nullptr)
      ::operator delete(data_);
  }
  void release() noexcept {
    destroy_elements();
    free_buffer();
  }

  T* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  Block* block_ = nullptr;
};
}  // namespace detail

class Array {
 public:
  Array();
  Array(std::initializer_list<Value> items);
  Array(const Array&);
  Array(Array&&) noexcept;
  Array& operator=(const Array&);
  Array& operator=(Array&&) noexcept;
  ~Array();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const Value& operator[](std::size_t i) const;
  Value& operator[](std::size_t i);
  void push_back(Value v);
  void reserve(std::size_t n);
  void clear();
  const Value* begin() const noexcept;
  const Value* end() const noexcept;
  Value* begin() noexcept;
  Value* end() noexcept;
  friend bool operator==(const Array&, const Array&);

 private:
  friend struct detail::Access;
  detail::Storage<Value> items_;
};

class Object {
 public:
  explicit Object(bool ordered = false);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // True when members keep insertion order instead of key order.
  bool ordered() const noexcept { return (extra_ & kOrderedBit) != 0; }
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces; returns the stored value.
  Value& insert(std::string key, Value v);
  // Returns the value under key, inserting null when absent.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);
  void clear();
  const Member* begin() const noexcept;
  const Member* end() const noexcept;
  Member* begin() noexcept;
  Member* end() noexcept;
  // Keys in the order the parser met them, repeats included; null unless the value was
  // parsed with ParseOptions::keep_source_order.
  const std::vector<std::string>* source_order() const noexcept {
    return reinterpret_cast<const std::vector<std::string>*>(extra_ & ~kOrderedBit);
  }
  void set_source_order(std::vector<std::string> keys);
  // Equality ignores member order and source order.
  friend bool operator==(const Object&, const Object&);

 private:
  friend struct detail::Access;
  static constexpr std::uintptr_t kOrderedBit = 1;
  void drop_source_order() noexcept;
  detail::Storage<Member> members_;
  // The ordered flag in the low bit, the owned source-order list (or null) in the rest:
  // an Object fits the 32 bytes a Value holds in place.
  std::uintptr_t extra_ = 0;
};

class Value {
 public:
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  Value(int n);
  Value(long n);
  Value(long long n);
  Value(unsigned n);
  Value(unsigned long n);
  Value(unsigned long long n);
  // Finite doubles are written in the shortest text that reads back to the same double:
  // positional for magnitudes from 1e-5 below 1e16, with ".0" added to integral values
  // ("1.0", "0.1", "0.00001", "1000000000000000.0"), else with an exponent ("1e16", "1e21",
  // "1e-7", "1.5e300"). NaN and infinities become null.
  Value(double d);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);
  template <class T>
  requires std::is_same_v<T, char> Value(T)
  = delete;

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value array() { return Value(Array()); }
  static Value object() { return Value(Object(false)); }
  static Value ordered_object() { return Value(Object(true)); }
  // A number from its JSON text; nullopt when the text is not a JSON number.
  static std::optional<Value> number_from_text(std::string_view text);

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }
  bool is_bool() const noexcept { return type_ == Type::Bool; }
  bool is_number() const noexcept { return type_ == Type::Number; }
  bool is_string() const noexcept { return type_ == Type::String; }
  bool is_array() const noexcept { return type_ == Type::Array; }
  bool is_object() const noexcept { return type_ == Type::Object; }

  // Accessors require the matching type. On another type the const ones return an empty
  // value (false, "", empty array or object) and the non-const ones first replace this value
  // by an empty value of the requested type.
  bool as_bool() const;
  const std::string& as_string() const;
  std::string& as_string();
  // The number's text; empty for other types.
  std::string_view number_text() const noexcept {
    if (type_ != Type::Number) return {};
    return bool_ ? std::string_view(text_) : std::string_view(number_.text, number_.size);
  }
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Number views. The integer views accept only integer text (no fraction or exponent)
  // within range; as_f64 accepts any number.
  bool is_integer() const noexcept;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<double> as_f64() const;

  // Object helpers (find returns null for non-objects). operator[] turns null into an
  // empty sorted object first; insert and push_back likewise for objects and arrays.
  // (Any other non-matching type is replaced the same way.)
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  Value& operator[](std::string_view key);
  Value& insert(std::string key, Value v);
  void push_back(Value v);
  // Elements of an array or members of an object; 0 otherwise.
  std::size_t size() const noexcept;

  // Deep copy whose objects are all in key order (what a record looks like once written
  // into an in-memory value).
  Value sorted() const;

  // Deep equality; numbers compare by text.
  friend bool operator==(const Value&, const Value&);

 private:
  friend struct detail::Access;
  // Destroys the active member and leaves null.
  void reset() noexcept;
  // Takes o's contents into this value, which holds no member; o is left null.
  void take(Value& o) noexcept;
  // Makes this value (holding nothing) the number of exactly this text.
  void set_number_text(std::string_view text);
  // Number text up to this size is held in place, longer text in text_.
  static constexpr std::size_t kInlineNumber = 31;
  struct InlineNumber {
    char text[kInlineNumber];
    std::uint8_t size;
  };
  Type type_ = Type::Null;
  // Bool: the value. Number: true when the text is held in text_ rather than in place.
  bool bool_ = false;
  union {
    std::string text_;  // String contents; Number text longer than kInlineNumber
    InlineNumber number_;
    Array array_;
    Object object_;
  };
};

namespace detail {
// The text of a key too long to be held in place, shared by the keys that copy it.
struct KeyText {
  std::atomic<std::uint32_t> refs;
  std::uint32_t size;
  const char* chars() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};
}  // namespace detail

// An object member's key: up to 7 bytes held in place, longer keys in a shared text.
// Reads like a std::string_view and converts to one, or to a std::string.
class Key {
 public:
  static constexpr std::size_t kInline = 7;

  Key() noexcept = default;
  explicit Key(std::string_view s) {
    if (s.size() <= kInline) {
      bits_ = (s.size() << 1) | 1;
      if (!s.empty()) std::memcpy(inline_chars(), s.data(), s.size());
    } else {
      bits_ = reinterpret_cast<std::uintptr_t>(new_text(s));
    }
  }
  Key(const Key& o) noexcept : bits_(o.bits_) {
    if (far()) text()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Key(Key&& o) noexcept : bits_(std::exchange(o.bits_, kEmpty)) {}
  Key& operator=(const Key& o) noexcept {
    Key copy(o);
    std::swap(bits_, copy.bits_);
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      release();
      bits_ = std::exchange(o.bits_, kEmpty);
    }
    return *this;
  }
  ~Key() { release(); }

  const char* data() const noexcept { return far() ? text()->chars() : inline_chars(); }
  std::size_t size() const noexcept { return far() ? text()->size : (bits_ & 0xff) >> 1; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }

  friend bool operator==(const Key& a, const Key& b) noexcept { return a.view() == b.view(); }
  friend auto operator<=>(const Key& a, const Key& b) noexcept { return a.view() <=> b.view(); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  friend struct detail::Access;
  // Held in place: the size times two plus one in the lowest byte, the bytes after it.
  // Else the address of a KeyText, whose lowest bit is 0.
  static_assert(std::endian::native == std::endian::little && sizeof(std::uintptr_t) == 8);
  static constexpr std::uintptr_t kEmpty = 1;
  // The key of the first n (at most kInline) bytes of the little-endian word w.
  static Key from_word(std::uint64_t w, std::size_t n) noexcept {
    Key k;
    k.bits_ = static_cast<std::uintptr_t>(((w & ((std::uint64_t{1} << (8 * n)) - 1)) << 8) | (n << 1) | 1);
    return k;
  }
  // A key sharing t, which already counts this key among its references.
  static Key adopt(detail::KeyText* t) noexcept {
    Key k;
    k.bits_ = reinterpret_cast<std::uintptr_t>(t);
    return k;
  }
  // A text of s with one reference.
  static detail::KeyText* new_text(std::string_view s) {
    if (s.size() > UINT32_MAX) throw std::length_error("JSON key too long");
    void* raw = ::operator new(sizeof(detail::KeyText) + s.size());
    auto* t = new (raw) detail::KeyText{{1}, static_cast<std::uint32_t>(s.size())};
    std::memcpy(static_cast<char*>(raw) + sizeof(detail::KeyText), s.data(), s.size());
    return t;
  }
  static void drop_text(detail::KeyText* t) noexcept {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      t->~KeyText();
      ::operator delete(t);
    }
  }
  bool far() const noexcept { return (bits_ & 1) == 0; }
  detail::KeyText* text() const noexcept { return reinterpret_cast<detail::KeyText*>(bits_); }
  const char* inline_chars() const noexcept { return reinterpret_cast<const char*>(&bits_) + 1; }
  char* inline_chars() noexcept { return reinterpret_cast<char*>(&bits_) + 1; }
  void release() noexcept {
    if (far()) drop_text(text());
  }
  std::uintptr_t bits_ = kEmpty;
};

std::ostream& operator<<(std::ostream& os, const Key& k);

struct Member {
  Key key;
  Value value;
};

// The moves and destruction every container operation runs, inline.
inline Object::Object(Object&& o) noexcept : members_(std::move(o.members_)), extra_(o.extra_) {
  o.extra_ &= kOrderedBit;
}
inline Object::~Object() {
  if (extra_ > kOrderedBit) drop_source_order();
}

inline void Value::reset() noexcept {
  switch (type_) {
    case Type::Number:
      if (bool_) text_.~basic_string();
      break;
    case Type::String:
      text_.~basic_string();
      break;
    case Type::Array:
      array_.~Array();
      break;
    case Type::Object:
      object_.~Object();
      break;
    default:
      break;
  }
  type_ = Type::Null;
  bool_ = false;
}

inline void Value::take(Value& o) noexcept {
  switch (o.type_) {
    case Type::Number:
      if (o.bool_)
        new (&text_) std::string(std::move(o.text_));
      else
        number_ = o.number_;
      break;
    case Type::String:
      new (&text_) std::string(std::move(o.text_));
      break;
    case Type::Array:
      new (&array_) Array(std::move(o.array_));
      break;
    case Type::Object:
      new (&object_) Object(std::move(o.object_));
      break;
    default:
      break;
  }
  type_ = o.type_;
  bool_ = o.bool_;
  o.reset();
}

inline Value::Value(Value&& o) noexcept { take(o); }
inline Value::~Value() { reset(); }
inline Array::Array(Array&&) noexcept = default;
inline Array::~Array() = default;
template <class T>
detail::Storage<T>::Storage(const Storage& o) {
  if (o.size_ == 0) return;
  data_ = static_cast<T*>(::operator new(o.size_ * sizeof(T)));
  capacity_ = o.size_;
  try {
    for (; size_ < o.size_; ++size_) new (data_ + size_) T(o.data_[size_]);
  } catch (...) {
    release();
    throw;
  }
}

inline std::size_t Array::size() const noexcept { return items_.size(); }
inline bool Array::empty() const noexcept { return items_.empty(); }
inline const Value* Array::begin() const noexcept { return items_.data(); }
inline const Value* Array::end() const noexcept { return items_.data() + items_.size(); }
inline Value* Array::begin() noexcept { return items_.data(); }
inline Value* Array::end() noexcept { return items_.data() + items_.size(); }
inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline const Member* Object::begin() const noexcept { return members_.data(); }
inline const Member* Object::end() const noexcept { return members_.data() + members_.size(); }
inline Member* Object::begin() noexcept { return members_.data(); }
inline Member* Object::end() noexcept { return members_.data() + members_.size(); }

const char* type_name(Type t) noexcept;

// ---------------------------------------------------------------- parsing

struct ParseOptions {
  // Nesting of arrays and objects allowed; one level more fails with
  // "recursion limit exceeded". The parser itself is iterative, but destruction, equality
  // and the writers recurse: keep the limit in the hundreds.
  std::size_t max_depth = 127;
  // Record each object's keys in text order (repeats included) for record readers that
  // report duplicate fields and visit members in text order.
  bool keep_source_order = false;
};

struct ParseError {
  std::string message;  // for example "expected `,` or `}`"
  std::size_t line = 0;
  std::size_t column = 0;
  // message + " at line L column C"
  std::string to_string() const;
};

// Parses exactly one JSON value (RFC 8259); only white space may follow it.
std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------- writing

// Compact: no spaces. Strings escape '"', '\\', \b \t \n \f \r and other control characters
// as lower-case \u00xx; '/', DEL and non-ASCII are written raw.
std::string to_string(const Value& v);
void write(std::string& out, const Value& v);
// The length of to_string(v), counted without writing the text.
std::size_t compact_text_size(const Value& v);
// Pretty: two-space indent, ": " between key and value, "[]" and "{}" for empty ones.
std::string to_pretty_string(const Value& v);
// Canonical: keys sorted at every level, no spaces, compact escaping.
std::string to_canonical_string(const Value& v);
// Appends s as a quoted, escaped JSON string.
void write_string(std::string& out, std::string_view s);

// ---------------------------------------------------------------- record reading
//
// Record readers report their failures with these texts:
//   "missing field `x`", "duplicate field `x`", "unknown field `x`, expected one of ...",
//   "invalid type: <unexpected>, expected <expecting>", "invalid value: ...",
//   "invalid length N, expected <expecting>", "unknown variant `x`, expected ...".

struct Error {
  std::string message;
};

template <class T>
using ReadResult = std::expected<T, Error>;
using ReadStatus = std::expected<void, Error>;

// The "unexpected" half of a type error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map". A number is an integer when
// its text is an integer within i64/u64 range, else a float shown in the writer's shortest
// form ("2.0", "1000.0" for 1e3, "1e21"). Strings are quoted, with the escapes \" \\ \t \r
// \n \0 and \u{7f} for other control characters.
std::string describe_unexpected(const Value& v);
Error invalid_type(const Value& v, std::string_view expecting);
Error invalid_value(const Value& v, std::string_view expecting);
Error invalid_length(std::size_t len, std::string_view expecting);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_field(std::string_view field, std::initializer_list<std::string_view> expected);
Error unknown_field(std::string_view field, const std::vector<std::string_view>& expected);
Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
Error unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "" when empty (unknown_field and
// unknown_variant then say "there are no fields" / "there are no variants").
std::string one_of(const std::vector<std::string_view>& names);

// Primitive readers: the expecting texts are "a boolean", "a string", "i8".."i64",
// "u8".."u64", "f64", "a sequence". Integer targets take integer text only ("2.0" and "1e3"
// are an invalid type: floating point); out-of-range integers are an "invalid value".
ReadStatus read(const Value& v, bool& out);
ReadStatus read(const Value& v, std::string& out);
ReadStatus read(const Value& v, std::int8_t& out);
ReadStatus read(const Value& v, std::int16_t& out);
ReadStatus read(const Value& v, std::int32_t& out);
ReadStatus read(const Value& v, std::int64_t& out);
ReadStatus read(const Value& v, std::uint8_t& out);
ReadStatus read(const Value& v, std::uint16_t& out);
ReadStatus read(const Value& v, std::uint32_t& out);
ReadStatus read(const Value& v, std::uint64_t& out);
ReadStatus read(const Value& v, double& out);
ReadStatus read(const Value& v, Value& out);

template <class T>
ReadStatus read(const Value& v, std::optional<T>& out);
template <class T>
ReadStatus read(const Value& v, std::vector<T>& out);

// Records provide `ReadStatus from_json(const Value&, T&)` next to the type, found by ADL.
template <class T>
requires requires(const Value& v, T& t) {
  { from_json(v, t) } -> std::same_as<ReadStatus>;
}
ReadStatus read(const Value& v, T& out) { return from_json(v, out); }

template <class T>
ReadStatus read(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = read(v, inner); !r) return r;
  out = std::move(inner);
  return {};
}

template <class T>
ReadStatus read(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.as_array().size());
  for (const Value& item : v.as_array()) {
    T t{};
    if (auto r = read(item, t); !r) return r;
    items.push_back(std::move(t));
  }
  out = std::move(items);
  return {};
}

// Reads a whole value as T.
template <class T>
ReadResult<T> read_as(const Value& v) {
  T out{};
  if (auto r = read(v, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

struct RecordOptions {
  // Accept a JSON array holding the field values in declaration order.
  bool allow_array = true;
  // Refuse keys that are not fields: "unknown field `x`, expected ...".
  bool deny_unknown = false;
};

// Reads one record (a struct) out of an object, or out of an array of its field values.
//
//   RecordReader r(v, "KeyValue", {"key", "value", "enabled"});
//   r.required("key", out.key);
//   r.required("value", out.value);
//   r.required("enabled", out.enabled);
//   return r.finish();
//
// Every field listed in the constructor must be read exactly once, in any order. finish()
// reports what the reader met first while visiting the input: members in text order when
// the object keeps its source order (parsed with keep_source_order), else in key order; a
// repeated key is "duplicate field"; after all members, the first missing required field in
// declaration order. A non-object, non-array input fails with
// "invalid type: ..., expected struct <name>"; a short array with
// "invalid length N, expected struct <name> with M elements" (N the position of the first
// absent required or optional field; defaulted fields may be left off the end), a long one
// with "invalid length N, expected fewer elements in array". Array elements are visited in
// declaration order. A field whose key is repeated is read from its last value and ranked at
// its last occurrence, so the "duplicate field" error comes first.
class RecordReader {
 public:
  RecordReader(const Value& input, std::string_view name, std::initializer_list<std::string_view> fields,
               RecordOptions options = {});
  RecordReader(const Value& input, std::string_view name, std::vector<std::string_view> fields,
               RecordOptions options = {});
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Field must be present (null only when T is std::optional).
  template <class T>
  void required(std::string_view field, T& out) {
    read_with(field, Presence::Required, [&](const Value& v) { return read(v, out); });
  }
  // Absent or null leaves nullopt.
  template <class T>
  void optional(std::string_view field, std::optional<T>& out) {
    read_with(field, Presence::Optional, [&](const Value& v) { return read(v, out); });
  }
  // Absent leaves `out` as it is (its default); present values, null included, are read as T.
  template <class T>
  void defaulted(std::string_view field, T& out) {
    read_with(field, Presence::Defaulted, [&](const Value& v) { return read(v, out); });
  }
  // Custom field reader: `fn(const Value&) -> ReadStatus`, called only when present.
  enum class Presence : std::uint8_t { Required, Optional, Defaulted };
  template <class F>
  void custom(std::string_view field, Presence presence, F&& fn) {
    read_with(field, presence, std::forward<F>(fn));
  }

  // The input value of a field when present (null for an absent one).
  const Value* get(std::string_view field) const;
  bool present(std::string_view field) const { return get(field) != nullptr; }
  // Input was an array of field values.
  bool is_array_form() const noexcept;
  // For a flattened inner record: a sorted object of the members whose keys are not among
  // the fields, with their text order (repeats included) when the input kept it. An empty
  // object for the array form or a non-object input.
  Value remaining() const;

  ReadStatus finish();

 private:
  struct Impl;
  template <class F>
  void read_with(std::string_view field, Presence presence, F&& fn) {
    const Value* v = begin_field(field, presence);
    if (v == nullptr) return;
    auto r = fn(*v);
    if (!r) field_failed(field, std::move(r.error()));
  }
  const Value* begin_field(std::string_view field, Presence presence);
  void field_failed(std::string_view field, Error error);

  std::unique_ptr<Impl> impl_;
};

// A unit enum written as a string: its wire names in declaration order.
// read_enum takes the wire name as a string, or as an object with exactly one key, the wire
// name, whose value is null ({"red": null}). Other kinds fail with
// "invalid type: ..., expected <expecting>" where expecting is "enum <name>"; names that are
// no variant with "unknown variant ..."; an object with another number of keys with
// "invalid value: map, expected map with a single key"; a non-null value under the name with
// "invalid type: ..., expected unit".
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

template <class E>
ReadStatus read_enum(const Value& v, std::string_view enum_name, std::initializer_list<EnumName<E>> names, E& out) {
  std::string_view wire;
  const Value* payload = nullptr;
  if (v.is_string()) {
    wire = v.as_string();
  } else if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    wire = v.as_object().begin()->key;
    payload = &v.as_object().begin()->value;
  } else {
    std::string expecting = "enum ";
    expecting += enum_name;
    return std::unexpected(invalid_type(v, expecting));
  }
  std::vector<std::string_view> all;
  for (const auto& n : names) {
    if (n.name == wire) {
      if (payload != nullptr && !payload->is_null()) return std::unexpected(invalid_type(*payload, "unit"));
      out = n.value;
      return {};
    }
    all.push_back(n.name);
  }
  return std::unexpected(unknown_variant(wire, all));
}

template <class E>
std::string_view enum_wire_name(std::initializer_list<EnumName<E>> names, E value) {
  for (const auto& n : names)
    if (n.value == value) return n.name;
  return {};
}

}  // namespace ostrel::core::json
