// A tool's arguments and results that are fields of a record, taken from the record's
// description (ostrel/core/record.hpp): a field is named by its member, and its JSON key,
// its type and whether it may be absent come from the description and the member's C++
// type. A tool chooses the fields and adds its own words (enums, ranges, descriptions) by
// the same keys.
//
//   using Fields = record_fields::Fields<&In::name, &In::port>;
//   Fields::keys                        // {"name", "port"}: e.g. the allowed arguments
//   Fields::properties(Nulls::Refused)  // {"name":{"type":"string"},"port":{"type":"integer"}}
//   record_fields::key<&In::port>       // "port"
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::mcp::tools::record_fields {

namespace detail {

template <class P>
struct member_pointer;
template <class R, class M>
struct member_pointer<M R::*> {
  using Record = R;
  using Member = M;
};

template <auto Member>
using record_of = typename member_pointer<decltype(Member)>::Record;
template <auto Member>
using member_of = typename member_pointer<decltype(Member)>::Member;

// The position of the member's field in its record's description; the field count when the
// description does not name it.
template <auto Member>
consteval std::size_t index_of() {
  constexpr auto d = core::record::description_of<record_of<Member>>();
  std::size_t found = d.size();
  std::size_t i = 0;
  core::record::for_each_field(d, [&](const auto& f) {
    if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::Member, member_of<Member>>) {
      if (f.member == Member) found = i;
    }
    ++i;
  });
  return found;
}

template <auto Member>
concept Described = (index_of<Member>() < core::record::description_of<record_of<Member>>().size());

template <class R>
inline constexpr auto description_v = core::record::description_of<R>();

template <auto Member>
constexpr const auto& field_of() {
  return core::record::get<index_of<Member>()>(description_v<record_of<Member>>.fields);
}

template <class M>
constexpr std::string_view type_name() {
  if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<M>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<M>) {
    return "number";
  } else if constexpr (std::is_convertible_v<M, std::string_view>) {
    return "string";
  } else {
    static_assert(sizeof(M) == 0, "give the argument its own schema");
    return {};
  }
}

}  // namespace detail

// The JSON key the record's description gives the member; a member it does not name fails
// the build.
template <auto Member>
requires detail::Described<Member>
inline constexpr std::string_view key = detail::field_of<Member>().key;

// Whether the schema of an std::optional member admits null: the tools that lay arguments
// over a stored record take null as "none", the others take only a value.
enum class Nulls : bool { Refused, Allowed };

// The JSON Schema of a member type: {"type":"string"} and the like; an std::optional member as
// its value's type, or that type and "null" when nulls are allowed.
template <class M>
core::json::Value type_schema(Nulls nulls) {
  core::json::Value v = core::json::Value::object();
  if constexpr (core::record::is_optional_v<M>) {
    using V = typename M::value_type;
    if (nulls == Nulls::Refused) return type_schema<V>(nulls);
    v.insert("type", core::json::Array{std::string(detail::type_name<V>()), "null"});
  } else {
    v.insert("type", detail::type_name<M>());
  }
  return v;
}

// The schema of one member's type.
template <auto Member>
core::json::Value schema_of(Nulls nulls) {
  return type_schema<detail::member_of<Member>>(nulls);
}

// The member's value as the record's writer writes it.
template <auto Member>
core::json::Value value_of(const detail::record_of<Member>& r) {
  constexpr const auto& f = detail::field_of<Member>();
  if constexpr (f.write_with != nullptr) {
    return f.write_with(r.*Member);
  } else {
    return core::record::detail::value_of(r.*Member);
  }
}

// Fields of records (one record or several), each named by its member.
template <auto... Members>
struct Fields {
  static constexpr std::array<std::string_view, sizeof...(Members)> keys{key<Members>...};

  // {key: schema_of the member} for each field.
  static core::json::Value properties(Nulls nulls) {
    core::json::Value out = core::json::Value::object();
    (out.insert(std::string(key<Members>), schema_of<Members>(nulls)), ...);
    return out;
  }

  // The fields of one record as its writer writes them, inserted into `out` (a sorted object
  // puts them in key order).
  template <class R>
  static core::json::Value& write(const R& r, core::json::Value& out) {
    (out.insert(std::string(key<Members>), value_of<Members>(r)), ...);
    return out;
  }
};

// Two key lists as one (an allowed-argument list made of a record's fields and a tool's own).
template <std::size_t N, std::size_t M>
constexpr std::array<std::string_view, N + M> join(const std::array<std::string_view, N>& a,
                                                   const std::array<std::string_view, M>& b) {
  std::array<std::string_view, N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// Adds the tool's own keywords to the schema of `key` in a properties object.
inline void add_keywords(core::json::Value& properties, std::string_view key,
                         std::initializer_list<std::pair<std::string_view, core::json::Value>> keywords) {
  core::json::Value& p = properties[key];
  for (const auto& [k, v] : keywords) p.insert(std::string(k), v);
}

}  // namespace ostrel::mcp::tools::record_fields
