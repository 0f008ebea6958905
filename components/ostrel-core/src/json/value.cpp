// Value, Array and Object.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <system_error>

#include "json/internal.hpp"

namespace ostrel::core::json {

namespace {

// Holds a JSON tree as tagged values, with numbers kept as text and parsed when as_i64, as_u64 or
// as_f64 asks. An object either keeps its members in insertion order and scans them, or keeps them
// sorted by this byte-wise comparison, on which the binary searches and the index-by-index
// equality depend. Const accessors answer a wrong type with a shared empty object, while the
// mutable ones turn the value into the type asked for. Copy assignments build the whole copy first
// and then move it in, so a failed allocation leaves the target as it was.
bool key_less(std::string_view a, std::string_view b) noexcept { return a.compare(b) < 0; }

// Room for any integer's text; a temporary lives until the end of the full expression.
struct IntegerBuffer {
  // The longest 64-bit integer text, "-9223372036854775808", takes 20 characters.
  char text[24];
};

template <class N>
std::string_view integer_text(char* buf, N n) {
  // to_chars writes no terminator, so the length comes from the end pointer. The view returned
  // points into buf and must be used before buf goes away.
  auto r = std::to_chars(buf, buf + sizeof(IntegerBuffer::text), n);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The const accessors return references, so a mismatch needs an object that outlives the call; a
// function-local static is built once, on first use, even with several threads.
const std::string& empty_string() {
  static const std::string s;
  return s;
}

const Array& empty_array() {
  static const Array a;
  return a;
}

const Object& empty_object() {
  static const Object o;
  return o;
}

}  // namespace

// ---------------------------------------------------------------- storage blocks

void detail::release_block(Block* block) noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last part.
  // Acquire-release ordering makes the other threads' work on the block visible before it is
  // freed. Only the raw memory is released here: no destructors run.
  if (block->parts.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(block);
}

// ---------------------------------------------------------------- Array

Array::Array() = default;
Array::Array(std::initializer_list<Value> items) {
  items_.reserve(items.size());
  for (const Value& v : items) items_.push_back(Value(v));
}
Array::Array(const Array&) = default;
Array& Array::operator=(const Array& o) {
  if (this != &o) {
    // The copy comes before any change to this array, so o may also be an array nested inside it.
    Array copy(o);
    *this = std::move(copy);
  }
  return *this;
}
Array& Array::operator=(Array&&) noexcept = default;

const Value& Array::operator[](std::size_t i) const { return items_[i]; }
Value& Array::operator[](std::size_t i) { return items_[i]; }
void Array::push_back(Value v) { items_.push_back(std::move(v)); }
void Array::reserve(std::size_t n) { items_.reserve(n); }
void Array::clear() { items_.clear(); }

// The four-iterator form of equal also returns false when the lengths differ.
bool operator==(const Array& a, const Array& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---------------------------------------------------------------- Object

Object::Object(bool ordered) : extra_(ordered ? kOrderedBit : 0) {}
// extra_ packs the ordered flag and an owned pointer into one word. Only the flag is copied; the
// key list is cloned below, since two objects holding the same pointer would both delete it.
Object::Object(const Object& o) : members_(o.members_), extra_(o.extra_ & kOrderedBit) {
  if (const auto* order = o.source_order()) set_source_order(*order);
}
Object& Object::operator=(const Object& o) {
  if (this != &o) {
    Object copy(o);
    *this = std::move(copy);
  }
  return *this;
}
Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    drop_source_order();
    members_ = std::move(o.members_);
    // Takes the flag and the pointer together and leaves the source its flag alone, so the key
    // list has one owner.
    extra_ = std::exchange(o.extra_, o.extra_ & kOrderedBit);
  }
  return *this;
}

// Deleting a null pointer does nothing, so this also works when no order is recorded. The ordered
// flag survives.
void Object::drop_source_order() noexcept {
  delete source_order();
  extra_ &= kOrderedBit;
}

const Value* Object::find(std::string_view key) const {
  if (ordered()) {
    for (const Member& m : members_)
      if (m.key == key) return &m.value;
    return nullptr;
  }
  // Finds the first member whose key is not less than the one sought; that member may have a
  // larger key or be the end, hence the equality test after it.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return key_less(m.key, k); });
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

Value* Object::find(std::string_view key) { return const_cast<Value*>(static_cast<const Object*>(this)->find(key)); }

// A key already present gets the new value but keeps its position, so keys stay unique. A new key
// goes last in an ordered object, otherwise to its sorted place: "b" put into keys "a", "c" lands
// at index 1.
Value& Object::insert(std::string key, Value v) {
  if (ordered()) {
    for (Member& m : members_)
      if (m.key == key) {
        m.value = std::move(v);
        return m.value;
      }
    return members_.push_back(Member{Key(key), std::move(v)}).value;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return key_less(m.key, k); });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(v);
    return it->value;
  }
  return members_.insert(static_cast<std::size_t>(it - members_.begin()), Member{Key(key), std::move(v)}).value;
}

// A missing key is added with a null value, so even reading through this operator can grow the
// object; find does not.
Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return insert(std::string(key), Value());
}

bool Object::erase(std::string_view key) {
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (members_[i].key == key) {
      members_.erase(i);
      return true;
    }
  return false;
}

void Object::clear() {
  members_.clear();
  drop_source_order();
}

void Object::set_source_order(std::vector<std::string> keys) {
  // Allocated before the old list is dropped, so a failed allocation leaves the object unchanged.
  // The or below works because drop_source_order has cleared the pointer bits, and the new
  // pointer's alignment leaves the flag's low bit free.
  auto* order = new std::vector<std::string>(std::move(keys));
  drop_source_order();
  extra_ |= reinterpret_cast<std::uintptr_t>(order);
}

bool operator==(const Object& a, const Object& b) {
  if (a.members_.size() != b.members_.size()) return false;
  // Both are sorted by key, so equal objects match index by index.
  if (!a.ordered() && !b.ordered()) {
    for (std::size_t i = 0; i < a.members_.size(); ++i)
      if (a.members_[i].key != b.members_[i].key || !(a.members_[i].value == b.members_[i].value)) return false;
    return true;
  }
  // With at least one ordered object, member order must not count: pointers are sorted instead of
  // members, which avoids copying values. The size check above keeps y[i] in range.
  auto by_key = [](const Object& o) {
    std::vector<const Member*> v;
    v.reserve(o.members_.size());
    for (const Member& m : o.members_) v.push_back(&m);
    if (o.ordered())
      std::sort(v.begin(), v.end(), [](const Member* x, const Member* y) { return key_less(x->key, y->key); });
    return v;
  };
  auto x = by_key(a);
  auto y = by_key(b);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i]->key != y[i]->key || !(x[i]->value == y[i]->value)) return false;
  return true;
}

// ---------------------------------------------------------------- Value

Value::Value() noexcept {}
Value::Value(std::nullptr_t) noexcept {}
Value::Value(bool b) noexcept : type_(Type::Bool), bool_(b) {}
Value::Value(int n) { set_number_text(integer_text(IntegerBuffer().text, n)); }
Value::Value(long n) { set_number_text(integer_text(IntegerBuffer().text, n)); }
Value::Value(long long n) { set_number_text(integer_text(IntegerBuffer().text, n)); }
Value::Value(unsigned n) { set_number_text(integer_text(IntegerBuffer().text, n)); }
Value::Value(unsigned long n) { set_number_text(integer_text(IntegerBuffer().text, n)); }
Value::Value(unsigned long long n) { set_number_text(integer_text(IntegerBuffer().text, n)); }
Value::Value(double d) {
  // Infinities and NaN have no JSON number text, so they leave the value as the default
  // constructor makes it, null.
  if (std::isfinite(d)) set_number_text(detail::format_f64(d));
}

// Builds the text in place without destroying what was there, so it may be called only on a value
// that owns nothing. For a number, bool_ tells where the text is: false for the inline buffer,
// true for text_. type_ is set last, so if the string allocation throws, the value is not yet
// marked as a number.
void Value::set_number_text(std::string_view text) {
  if (text.size() <= kInlineNumber) {
    std::memcpy(number_.text, text.data(), text.size());
    number_.size = static_cast<std::uint8_t>(text.size());
    bool_ = false;
  } else {
    new (&text_) std::string(text);
    bool_ = true;
  }
  type_ = Type::Number;
}
Value::Value(const char* s) : type_(Type::String), text_(s != nullptr ? s : "") {}
Value::Value(std::string s) : type_(Type::String), text_(std::move(s)) {}
Value::Value(std::string_view s) : type_(Type::String), text_(s) {}
Value::Value(Array a) : type_(Type::Array), array_(std::move(a)) {}
Value::Value(Object o) : type_(Type::Object), object_(std::move(o)) {}

// bool_ is copied for each type because for a number it selects the live member. The others share
// storage that holds nothing yet, hence placement new rather than assignment.
Value::Value(const Value& o) : type_(o.type_), bool_(o.bool_) {
  switch (o.type_) {
    case Type::Number:
      if (o.bool_)
        new (&text_) std::string(o.text_);
      else
        number_ = o.number_;
      break;
    case Type::String:
      new (&text_) std::string(o.text_);
      break;
    case Type::Array:
      new (&array_) Array(o.array_);
      break;
    case Type::Object:
      new (&object_) Object(o.object_);
      break;
    default:
      break;
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // The source may live inside this value (v = std::move(v["x"])): take it out first.
    Value tmp(std::move(o));
    // Destroys the old content, which may have contained o; tmp already owns what o held.
    reset();
    take(tmp);
  }
  return *this;
}

std::optional<Value> Value::number_from_text(std::string_view text) {
  // The scan must cover the whole text, so trailing characters are refused. The text is then kept
  // as written: "1.0" does not become "1".
  if (text.empty() || detail::scan_number(text) != text.size()) return std::nullopt;
  Value v;
  v.set_number_text(text);
  return v;
}

// The type test is needed because bool_ is also set on numbers with long text.
bool Value::as_bool() const { return type_ == Type::Bool && bool_; }

const std::string& Value::as_string() const { return type_ == Type::String ? text_ : empty_string(); }

std::string& Value::as_string() {
  // Discards whatever the value held before.
  if (type_ != Type::String) *this = Value(std::string());
  return text_;
}

const Array& Value::as_array() const { return type_ == Type::Array ? array_ : empty_array(); }

Array& Value::as_array() {
  if (type_ != Type::Array) *this = Value(Array());
  return array_;
}

const Object& Value::as_object() const { return type_ == Type::Object ? object_ : empty_object(); }

Object& Value::as_object() {
  if (type_ != Type::Object) *this = Value(Object(false));
  return object_;
}

// Judged by spelling, not by value: "1.0" and "1e3" are not integers here.
bool Value::is_integer() const noexcept {
  if (type_ != Type::Number) return false;
  return number_text().find_first_of(".eE") == std::string_view::npos;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_integer()) return std::nullopt;
  std::int64_t n = 0;
  const std::string_view text = number_text();
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // Text beyond the range gives nothing rather than a clamped number: "9223372036854775808" fails
  // here but fits as_u64.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_integer()) return std::nullopt;
  std::uint64_t n = 0;
  const std::string_view text = number_text();
  // from_chars accepts no minus sign for an unsigned type, so "-1" gives nothing, and so does
  // "-0".
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<double> Value::as_f64() const {
  if (type_ != Type::Number) return std::nullopt;
  const std::string_view text = number_text();
  const char* first = text.data();
  const char* last = first + text.size();
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc() && r.ptr == last) return d;
  // from_chars reports the same error for too large and too small and leaves d unset, so the code
  // below works out which it was from the digits.
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: tiny magnitudes read as zero, huge ones have no f64.
  bool negative = text[0] == '-';
  long long int_digits = 0;  // significant digits before the point
  long long lead_zeros = 0;  // zeros right after the point before the first significant digit
  bool significant = false;
  std::size_t i = negative ? 1 : 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') significant = true;
    if (significant) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!significant && text[i] == '0')
        ++lead_zeros;
      else
        significant = true;
    }
  }
  long long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg_exp = text[i++] == '-';
    // The exponent stops growing once it reaches 100000000, so a very long one cannot overflow;
    // the remaining digits are still passed over.
    for (; i < text.size(); ++i) {
      if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg_exp) exp = -exp;
  }
  // The power of ten just above the number. "1e-400" gives 1 - 400 = -399 and reads as zero;
  // "0.001e500" has two leading zeros, giving -2 + 500 = 498, and has no f64. As the number is
  // already known to be out of range, the sign of this result is enough to decide.
  long long magnitude = (int_digits > 0 ? int_digits : -lead_zeros) + exp;
  if (!significant || magnitude <= 0) return negative ? -0.0 : 0.0;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const { return type_ == Type::Object ? object_.find(key) : nullptr; }

Value* Value::find(std::string_view key) { return type_ == Type::Object ? object_.find(key) : nullptr; }

// A value that is not an object becomes an empty one first, so v["a"]["b"] builds the nested
// objects on a null v.
Value& Value::operator[](std::string_view key) { return as_object()[key]; }

Value& Value::insert(std::string key, Value v) { return as_object().insert(std::move(key), std::move(v)); }

void Value::push_back(Value v) { as_array().push_back(std::move(v)); }

// Counts items or members; a string gives 0, whatever its length.
std::size_t Value::size() const noexcept {
  if (type_ == Type::Array) return array_.size();
  if (type_ == Type::Object) return object_.size();
  return 0;
}

// Rebuilds the tree with each object in key order, at every depth. The result is not flagged as
// ordered and carries no source order.
Value Value::sorted() const {
  switch (type_) {
    case Type::Array: {
      Array a;
      a.reserve(array_.size());
      for (const Value& item : array_) a.push_back(item.sorted());
      return Value(std::move(a));
    }
    case Type::Object: {
      Object o(false);
      // Appends straight to the member storage, skipping the search insert makes for each key. The
      // sorted-keys rule is broken until the sort below, which is needed only if the source was
      // ordered.
      auto& members = detail::Access::members(o);
      members.reserve(object_.size());
      for (const Member& m : object_) members.push_back(Member{m.key, m.value.sorted()});
      if (object_.ordered())
        std::sort(members.begin(), members.end(),
                  [](const Member& x, const Member& y) { return key_less(x.key, y.key); });
      return Value(std::move(o));
    }
    default:
      return *this;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::Null:
      return true;
    case Type::Bool:
      return a.bool_ == b.bool_;
    case Type::Number:
      // Numbers are equal when their texts are: 1, 1.0 and 1e0 all differ.
      return a.number_text() == b.number_text();
    case Type::String:
      return a.text_ == b.text_;
    case Type::Array:
      return a.array_ == b.array_;
    case Type::Object:
      return a.object_ == b.object_;
  }
  // Reached only if type_ holds none of the listed types; having no default case lets the compiler
  // warn when a new type is not handled.
  return false;
}

std::ostream& operator<<(std::ostream& os, const Key& k) { return os << k.view(); }

const char* type_name(Type t) noexcept {
  switch (t) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Number:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "unknown";
}

}  // namespace ostrel::core::json

static_assert(sizeof(ostrel::core::json::Object) <= sizeof(std::string), "an object is held in place in a value");
// Each array item and object member carries one of these, so growth here multiplies over a
// document. With a 32-byte std::string, 8 bytes remain for type_, bool_ and padding.
static_assert(sizeof(ostrel::core::json::Value) <= 40);
static_assert(sizeof(ostrel::core::json::Key) == sizeof(void*), "a key is one word beside its value");
