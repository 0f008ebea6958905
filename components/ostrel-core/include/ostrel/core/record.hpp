// Records described once. A record type T lists its fields in one function found by
// argument-dependent lookup next to it:
//
//   constexpr auto record_description(std::type_identity<T>) {
//     return record::describe<T>("T", record::Forms::Json, record::field("someKey", &T::some_key), ...);
//   }
//
// and its forms are walks of that list: write_json (an object whose keys follow the field
// order), read_json (a RecordReader over the key list), read_row (columns by name, in field
// order) and the page's TypeScript interface (page_interface). The walks call the same
// primitives a hand-written form would, so texts and error messages are theirs.
//
// The C++ type of a member gives its defaults: an std::optional member is read as optional
// (absent or null: none) and written as null when absent; any other member is required and
// always written. Where a record differs, the field says so (see Field).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/core/json.hpp"

namespace ostrel::core::record {

// How the reader treats a field.
enum class Read : std::uint8_t {
  Required,  // must be present (null allowed only for an std::optional member)
  Optional,  // absent or null leaves none
  Defaulted,  // absent keeps the member's default
  Never,  // not a key of the reader
};

// How the writer treats a field.
enum class Write : std::uint8_t {
  Always,  // written, an absent optional as null
  WhenPresent,  // an absent optional is left out
  Never,
};

// The generic forms a record has. A record gets only the forms it names, so describing it
// never adds a reader or writer it did not have.
enum class Forms : std::uint8_t {
  // No generic form: the description gives the page's interface and the keys, or is walked
  // only by the hand-written form beside it (a variant of a tagged union).
  None = 0,
  Write = 1,
  Read = 2,
  Json = 3,  // both
  Row = 4,  // read_row (ostrel/core/record_row.hpp)
};
constexpr Forms operator|(Forms a, Forms b) noexcept {
  return static_cast<Forms>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(Forms forms, Forms f) noexcept {
  return (static_cast<std::uint8_t>(forms) & static_cast<std::uint8_t>(f)) != 0;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

namespace detail {
// The page's members of a tagged union's alternatives (see Field::page_union).
template <class V>
std::string page_union_members();
// The page's name of a described record, and whether its interface has a key.
template <class B>
std::string page_name_of();
template <class B>
bool page_has_key(std::string_view key);
// The page's inline object type of a record described with page_inline().
template <class M>
std::string page_inline_type();
}  // namespace detail

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;

  std::string_view key;
  M R::*member;
  Read read = is_optional_v<M> ? Read::Optional : Read::Required;
  Write write = Write::Always;
  std::string_view column{};  // the row column; empty: the key in snake case
  bool in_row = true;  // read by the row form
  bool in_array = true;  // read from its place in the array form of the record
  bool secret = false;  // a clear-text secret: never stored or replied
  std::string_view page_type{};  // the page's type where the C++ type does not give it
  bool page_optional = false;  // `key?:` on the page
  bool on_page = true;
  std::string_view page_note{};  // a `/** ... */` line above the member on the page
  // The members a tagged union adds beside this field (its tag) on the page.
  std::string (*page_more)() = nullptr;
  // Where the member's own reader or writer is not the one to use.
  json::ReadStatus (*read_with)(const json::Value&, M&) = nullptr;
  json::Value (*write_with)(const M&) = nullptr;

  // A copy with one member set: each way of saying how a field differs is one.
  template <class T>
  constexpr Field with(T Field::*slot, std::type_identity_t<T> value) const {
    Field f = *this;
    f.*slot = value;
    return f;
  }
  constexpr Field defaulted() const { return with(&Field::read, Read::Defaulted); }
  constexpr Field required() const { return with(&Field::read, Read::Required); }
  constexpr Field never_read() const { return with(&Field::read, Read::Never); }
  constexpr Field left_out_when_absent() const { return with(&Field::write, Write::WhenPresent); }
  constexpr Field null_when_absent() const { return with(&Field::write, Write::Always); }
  // The default of a line of an entity file (ostrel/core/entity.hpp) not marked `(null)`: an
  // optional member is left out when absent, so a field added to a record leaves the payloads
  // written without it as they were.
  constexpr Field left_out_when_absent_if_optional() const {
    if constexpr (is_optional_v<M>) {
      return left_out_when_absent();
    } else {
      return *this;
    }
  }
  // The other half of that default: the array form of a record, read by position, keeps the
  // length it has always had, so an optional member added to a line of its own is read only
  // from an object.
  constexpr Field not_in_array_if_optional() const {
    if constexpr (is_optional_v<M>) {
      return not_in_array();
    } else {
      return *this;
    }
  }
  constexpr Field not_in_array() const { return with(&Field::in_array, false); }
  constexpr Field never_written() const { return with(&Field::write, Write::Never); }
  constexpr Field at_column(std::string_view name) const { return with(&Field::column, name); }
  constexpr Field reader(json::ReadStatus (*fn)(const json::Value&, M&)) const { return with(&Field::read_with, fn); }
  constexpr Field writer(json::Value (*fn)(const M&)) const { return with(&Field::write_with, fn); }
  constexpr Field not_in_row() const { return with(&Field::in_row, false); }
  constexpr Field as_secret() const { return with(&Field::secret, true); }
  constexpr Field page(std::string_view type) const { return with(&Field::page_type, type); }
  constexpr Field optional_on_page() const { return with(&Field::page_optional, true); }
  constexpr Field not_on_page() const { return with(&Field::on_page, false); }
  constexpr Field page_comment(std::string_view text) const { return with(&Field::page_note, text); }
  // The field is the tag of the tagged union V (an std::variant of described records) whose
  // alternatives' keys stand flat beside it: on the page each of those keys follows the tag,
  // optional, in the order first met, its types joined where alternatives differ.
  template <class V>
  constexpr Field page_union() const {
    return with(&Field::page_more, &detail::page_union_members<V>);
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{.key = key, .member = member};
}

// A description's fields: one slot per field, reached by position with get<I>. Lighter to
// compile than std::tuple, whose constructors check every element type at every level.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Indices, class... F>
struct FieldSlots;
template <std::size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};
template <class... F>
struct FieldList : FieldSlots<std::index_sequence_for<F...>, F...> {
  static constexpr std::size_t size() noexcept { return sizeof...(F); }
};

template <std::size_t I, class F>
constexpr const F& get(const FieldSlot<I, F>& slot) noexcept {
  return slot.field;
}

template <class R, class... F>
struct Description {
  using Record = R;
  std::string_view name;
  Forms forms;
  FieldList<F...> fields;
  std::string_view page_name{};  // the page's interface name; empty: the record's name
  bool optional_keys_on_page = false;  // every Read::Optional field is `key?:` on the page
  // The interface the page's one extends (its keys are left out here).
  std::string (*page_base)() = nullptr;
  bool (*page_base_has)(std::string_view key) = nullptr;
  // A member the page's interface starts with that is no field (a union's tag and its value).
  std::string_view page_tag_key{};
  std::string_view page_tag_type{};
  // On the page, the key page_moved stands just after the key page_moved_after.
  std::string_view page_moved{};
  std::string_view page_moved_after{};
  bool inline_on_page = false;  // written where it is used, as `{ key: type; ... }`
  json::RecordOptions read_options{};

  constexpr std::size_t size() const noexcept { return sizeof...(F); }
  // A copy with one member set: each way of saying how a description differs is one.
  template <class T>
  constexpr Description with(T Description::*slot, std::type_identity_t<T> value) const {
    Description d = *this;
    d.*slot = value;
    return d;
  }
  constexpr Description page_as(std::string_view interface_name) const {
    return with(&Description::page_name, interface_name);
  }
  constexpr Description with_read_options(json::RecordOptions options) const {
    return with(&Description::read_options, options);
  }
  // An input record: the page may leave its optional keys out.
  constexpr Description page_input() const { return with(&Description::optional_keys_on_page, true); }
  // The page's interface extends that of the described record B and lists only the keys B's
  // has not.
  template <class B>
  constexpr Description page_extends() const {
    return with(&Description::page_base, &detail::page_name_of<B>)
        .with(&Description::page_base_has, &detail::page_has_key<B>);
  }
  // The page's interface starts with the member `key: type` (the tag of a union's
  // alternative, written by the union's hand-written form).
  constexpr Description page_tag(std::string_view key, std::string_view type) const {
    return with(&Description::page_tag_key, key).with(&Description::page_tag_type, type);
  }
  // On the page, `key` stands just after `after` (the page's order where it differs).
  constexpr Description page_key_after(std::string_view key, std::string_view after) const {
    return with(&Description::page_moved, key).with(&Description::page_moved_after, after);
  }
  // The page has no interface of its own for the record: a field of its type is written as
  // the object type `{ key: type; ... }`.
  constexpr Description page_inline() const { return with(&Description::inline_on_page, true); }
};

namespace detail {

// The fields of one part of a list: a field alone, or a FieldList or std::tuple of fields. A
// list is joined as types and filled by position, without std::tuple_cat, whose steps through
// growing tuples cost every file that includes a large description seconds.
template <class... F>
struct FieldTypes {};
template <class... L>
struct JoinFieldTypes {
  using type = FieldTypes<>;
};
template <class... F>
struct JoinFieldTypes<FieldTypes<F...>> {
  using type = FieldTypes<F...>;
};
template <class... A, class... B, class... L>
struct JoinFieldTypes<FieldTypes<A...>, FieldTypes<B...>, L...> : JoinFieldTypes<FieldTypes<A..., B...>, L...> {};

template <class P>
struct PartFields {
  using Types = FieldTypes<P>;
  static constexpr std::size_t size = 1;
  static constexpr bool alone = true;
};
template <class... F>
struct PartFields<FieldList<F...>> {
  using Types = FieldTypes<F...>;
  static constexpr std::size_t size = sizeof...(F);
  static constexpr bool alone = false;
};
template <class... F>
struct PartFields<std::tuple<F...>> : PartFields<FieldList<F...>> {};
template <std::size_t J, class P>
constexpr const P& part_field(const P& part) {
  return part;
}
template <std::size_t J, class... F>
constexpr const auto& part_field(const FieldList<F...>& part) {
  return get<J>(part);
}
template <std::size_t J, class... F>
constexpr const auto& part_field(const std::tuple<F...>& part) {
  return std::get<J>(part);
}

// For each field of the whole list, its part and its place in that part.
template <class... P>
struct FieldPlaces {
  static constexpr std::size_t count = (PartFields<P>::size + ... + 0);
  struct Place {
    std::size_t part;
    std::size_t index;
  };
  static constexpr std::array<Place, count> places = [] {
    std::array<Place, count> out{};
    const std::size_t sizes[] = {PartFields<P>::size..., 0};
    std::size_t at = 0;
    for (std::size_t p = 0; p < sizeof...(P); ++p) {
      for (std::size_t j = 0; j < sizes[p]; ++j) out[at++] = Place{p, j};
    }
    return out;
  }();
};

template <class... F, class... P, std::size_t... I>
constexpr FieldList<F...> join_fields(FieldTypes<F...>, std::index_sequence<I...>,
                                      const FieldList<const P*...>& parts) {
  using Places = FieldPlaces<P...>;
  return FieldList<F...>{{{part_field<Places::places[I].index>(*get<Places::places[I].part>(parts))}...}};
}

}  // namespace detail

// One list of the fields given alone, in FieldLists or in tuples, in order: the shared part of
// several records' descriptions.
template <class... P>
constexpr auto fields(const P&... parts) {
  if constexpr ((detail::PartFields<P>::alone && ...)) {
    return FieldList<P...>{{{parts}...}};  // fields alone: nothing to join
  } else {
    return detail::join_fields(typename detail::JoinFieldTypes<typename detail::PartFields<P>::Types...>::type{},
                               std::make_index_sequence<detail::FieldPlaces<P...>::count>{},
                               FieldList<const P*...>{{{&parts}...}});
  }
}

// The record's description: its fields in order, each given alone or in a list (shared by
// several records).
template <class R, class... P>
constexpr auto describe(std::string_view name, Forms forms, const P&... parts) {
  return [&]<class... F>(FieldList<F...> list) {
    static_assert((std::is_same_v<typename F::Record, R> && ...), "every field belongs to the record");
    return Description<R, F...>{.name = name, .forms = forms, .fields = list};
  }(fields(parts...));
}

// A type with a description.
template <class T>
concept Described = requires {
  record_description(std::type_identity<T>{});
};

template <Described T>
constexpr auto description_of() {
  return record_description(std::type_identity<T>{});
}

template <class T>
concept Writes = Described<T> && has(description_of<T>().forms, Forms::Write);
template <class T>
concept Reads = Described<T> && has(description_of<T>().forms, Forms::Read);

template <class D, class Fn>
constexpr void for_each_field(const D& d, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (fn(get<I>(d.fields)), ...); }
  (std::make_index_sequence<decltype(d.fields)::size()>{});
}

// ---------------------------------------------------------------- JSON

namespace detail {

template <class M>
json::Value value_of(const M& m) {
  if constexpr (is_optional_v<M>) {
    return m ? value_of(*m) : json::Value(nullptr);
  } else if constexpr (std::is_same_v<M, json::Value>) {
    return m;
  } else if constexpr (requires { to_json(m); }) {
    return to_json(m);
  } else if constexpr (requires {
                         m.begin();
                         typename M::value_type;
                       } &&
                       !std::is_convertible_v<M, std::string_view>) {
    json::Array out;
    out.reserve(m.size());
    for (const auto& item : m) out.push_back(value_of(item));
    return json::Value(std::move(out));
  } else if constexpr (std::is_same_v<M, std::uint8_t>) {
    return json::Value(static_cast<unsigned>(m));
  } else {
    return json::Value(m);
  }
}

}  // namespace detail

// The record as an object whose keys follow the field order.
template <Described T>
json::Value write_json(const T& v) {
  static constexpr auto d = description_of<T>();
  json::Value o = json::Value::ordered_object();
  // By index, so a field that is never written is not even compiled into the writer.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr const auto& f = get<I>(d.fields);
          if constexpr (f.write != Write::Never) {
            const auto& m = v.*(f.member);
            if constexpr (f.write == Write::WhenPresent) {
              if (!m) return;
            }
            if constexpr (f.write_with != nullptr) {
              o.insert(std::string(f.key), f.write_with(m));
            } else {
              o.insert(std::string(f.key), detail::value_of(m));
            }
          }
        }(),
        ...);
  }
  (std::make_index_sequence<d.size()>{});
  return o;
}

// The reader's key list, in field order.
template <Described T>
std::vector<std::string_view> read_keys() {
  std::vector<std::string_view> keys;
  for_each_field(description_of<T>(), [&](const auto& f) {
    if (f.read != Read::Never) keys.push_back(f.key);
  });
  return keys;
}

// The reader's key list for the array form: the fields read by position, in field order.
template <Described T>
std::vector<std::string_view> array_keys() {
  std::vector<std::string_view> keys;
  for_each_field(description_of<T>(), [&](const auto& f) {
    if (f.read != Read::Never && f.in_array) keys.push_back(f.key);
  });
  return keys;
}

// Reads every readable field into `staged`, in field order.
template <Described T>
void read_fields(json::RecordReader& r, T& staged) {
  static constexpr auto d = description_of<T>();
  // By index, so a field with a reader of its own never compiles its member's generic read
  // (the member's type may have none, or another that argument lookup would find).
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr const auto& f = get<I>(d.fields);
          if constexpr (f.read != Read::Never) {
            auto& m = staged.*(f.member);
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (f.read_with != nullptr) {
              using Presence = json::RecordReader::Presence;
              constexpr Presence presence = f.read == Read::Required   ? Presence::Required
                                            : f.read == Read::Optional ? Presence::Optional
                                                                       : Presence::Defaulted;
              r.custom(f.key, presence, [&](const json::Value& x) { return f.read_with(x, m); });
            } else if constexpr (f.read == Read::Required) {
              r.required(f.key, m);
            } else if constexpr (f.read == Read::Optional && is_optional_v<M>) {
              r.optional(f.key, m);
            } else {
              r.defaulted(f.key, m);
            }
          }
        }(),
        ...);
  }
  (std::make_index_sequence<d.size()>{});
}

// Reads the record from an object (or the array of its values, those of the fields in the
// array form); `out` is replaced only when the whole read succeeds.
// `staged` holds what an absent defaulted field keeps; `options` stand for the record's own
// where a caller reads it in another setting (flattened into another record...).
template <Described T>
json::ReadStatus read_json(const json::Value& v, T& out, T staged, json::RecordOptions options) {
  const bool by_position = v.is_array() && options.allow_array;
  json::RecordReader reader(v, description_of<T>().name, by_position ? array_keys<T>() : read_keys<T>(), options);
  read_fields(reader, staged);
  if (auto s = reader.finish(); !s) return s;
  out = std::move(staged);
  return {};
}
template <Described T>
json::ReadStatus read_json(const json::Value& v, T& out, T staged = T{}) {
  return read_json(v, out, std::move(staged), description_of<T>().read_options);
}

// ---------------------------------------------------------------- the page's interface

namespace detail {

template <class M>
std::string page_type_of() {
  if constexpr (is_optional_v<M>) {
    return page_type_of<typename M::value_type>() + " | null";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<M>) {
    return "number";
  } else if constexpr (std::is_convertible_v<M, std::string_view>) {
    return "string";
  } else if constexpr (requires { typename M::mapped_type; }) {
    return "Record<string, " + page_type_of<typename M::mapped_type>() + ">";
  } else if constexpr (requires { typename M::value_type; }) {
    return page_type_of<typename M::value_type>() + "[]";
  } else if constexpr (Described<M>) {
    constexpr auto d = description_of<M>();
    if constexpr (d.inline_on_page) return page_inline_type<M>();
    return std::string(d.page_name.empty() ? d.name : d.page_name);
  } else {
    static_assert(sizeof(M) == 0, "give the field its page type");
    return {};
  }
}

// Whether the field is a `key?:` member of the record's interface.
template <class D, class F>
bool page_key_optional(const D& d, const F& f) {
  return f.page_optional || f.write == Write::WhenPresent || (d.optional_keys_on_page && f.read == Read::Optional);
}

// The page's type of one field: the type it names, else the one its member's type gives.
template <bool Named, class F>
std::string page_member_type(const F& f) {
  using M = typename F::Member;
  if constexpr (Named) {
    return std::string(f.page_type);
  } else {
    if constexpr (is_optional_v<M>) {
      // A key the writer leaves out when absent is optional on the page, and never null.
      if (f.write == Write::WhenPresent) return page_type_of<typename M::value_type>();
    }
    return page_type_of<M>();
  }
}

// Calls fn(field, its page type) for each field of T on the page, in field order.
template <Described T, class Fn>
void for_each_page_field(Fn&& fn) {
  static constexpr auto d = description_of<T>();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr const auto& f = get<I>(d.fields);
          if constexpr (f.on_page) fn(f, page_member_type<!f.page_type.empty()>(f));
        }(),
        ...);
  }
  (std::make_index_sequence<d.size()>{});
}

inline void add_page_member(std::string& out, std::string_view note, std::string_view key, bool optional_key,
                            std::string_view type) {
  if (!note.empty()) {
    out += "  /** ";
    out += note;
    out += " */\n";
  }
  out += "  ";
  out += key;
  out += optional_key ? "?: " : ": ";
  out += type;
  out += ";\n";
}

template <class B>
std::string page_name_of() {
  constexpr auto d = description_of<B>();
  return std::string(d.page_name.empty() ? d.name : d.page_name);
}

template <class B>
bool page_has_key(std::string_view key) {
  bool found = false;
  for_each_field(description_of<B>(), [&](const auto& f) { found = found || (f.on_page && f.key == key); });
  return found;
}

// Adds the alternatives of T to `keys` (key, types), a type met again joined to those before.
template <class T>
void collect_union_keys(std::vector<std::pair<std::string, std::vector<std::string>>>& keys) {
  for_each_page_field<T>([&](const auto& f, const std::string& type) {
    auto it = keys.begin();
    while (it != keys.end() && it->first != f.key) ++it;
    if (it == keys.end()) it = keys.insert(keys.end(), {std::string(f.key), {}});
    // Each part of `a | b` once, in the order met.
    std::string_view rest = type;
    while (!rest.empty()) {
      const std::size_t bar = rest.find(" | ");
      const std::string_view part = rest.substr(0, bar);
      bool seen = false;
      for (const std::string& t : it->second) seen = seen || t == part;
      if (!seen) it->second.emplace_back(part);
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 3);
    }
  });
}

template <class V>
struct PageUnion;
template <class... A>
struct PageUnion<std::variant<A...>> {
  static std::string members() {
    std::vector<std::pair<std::string, std::vector<std::string>>> keys;
    (collect_union_keys<A>(keys), ...);
    std::string out;
    for (const auto& [key, types] : keys) {
      std::string type;
      for (const std::string& t : types) type += (type.empty() ? "" : " | ") + t;
      add_page_member(out, {}, key, true, type);
    }
    return out;
  }
};

template <class V>
std::string page_union_members() {
  return PageUnion<V>::members();
}

template <class M>
std::string page_inline_type() {
  [[maybe_unused]] static constexpr auto d = description_of<M>();
  std::string out;
  for_each_page_field<M>([&](const auto& f, const std::string& type) {
    out += out.empty() ? "{ " : "; ";
    out += f.key;
    out += page_key_optional(d, f) ? "?: " : ": ";
    out += type;
  });
  return out.empty() ? "{}" : out + " }";
}

}  // namespace detail

// The page's TypeScript interface of the record: one member per field on the page, in field
// order, formatted as the page's sources are.
template <Described T>
std::string page_interface() {
  static constexpr auto d = description_of<T>();
  std::string out = "export interface ";
  out += d.page_name.empty() ? d.name : d.page_name;
  if (d.page_base != nullptr) {
    out += " extends ";
    out += d.page_base();
  }
  out += " {\n";
  if (!d.page_tag_key.empty()) detail::add_page_member(out, {}, d.page_tag_key, false, d.page_tag_type);
  std::vector<std::pair<std::string_view, std::string>> members;  // key, its lines
  detail::for_each_page_field<T>([&](const auto& f, const std::string& type) {
    if (d.page_base_has != nullptr && d.page_base_has(f.key)) return;
    std::string& member = members.emplace_back(f.key, std::string()).second;
    detail::add_page_member(member, f.page_note, f.key, detail::page_key_optional(d, f), type);
    if (f.page_more != nullptr) member += f.page_more();
  });
  auto at = [&](std::string_view key) {
    auto it = members.begin();
    while (it != members.end() && it->first != key) ++it;
    return it;
  };
  if (auto moved = at(d.page_moved); moved != members.end()) {
    auto member = std::move(*moved);
    members.erase(moved);
    const auto after = at(d.page_moved_after);
    members.insert(after == members.end() ? after : after + 1, std::move(member));
  }
  for (const auto& [key, member] : members) out += member;
  out += "}\n";
  return out;
}

// ---------------------------------------------------------------- a field by its member

// The key of the field that holds `member` in its record's description, for code whose logic
// is about one field (empty when the description has no such field). Checked at compile time
// where the result initialises a constexpr value.
template <class R, class M>
constexpr std::string_view key_of(M R::*member) {
  std::string_view key;
  for_each_field(description_of<R>(), [&](const auto& f) {
    if constexpr (std::is_same_v<decltype(f.member), M R::*>) {
      if (f.member == member) key = f.key;
    }
  });
  return key;
}

}  // namespace ostrel::core::record

// ---------------------------------------------------------------- page types of held JSON values

namespace ostrel::core::record::detail {

// A JSON value held as it came: the page knows nothing of its shape.
template <>
inline std::string page_type_of<json::Value>() {
  return "unknown";
}

}  // namespace ostrel::core::record::detail
