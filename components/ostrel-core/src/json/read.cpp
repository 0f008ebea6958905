// Record-reading helpers and their error texts.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "debug_string.hpp"
#include "json/internal.hpp"

namespace ostrel::core::json {

namespace {

// Debug form of a string: quoted, with \" \\ \t \r \n \0 and \u{..} escapes.
std::string debug_string(std::string_view s) {
  std::string out;
  core::detail::append_debug_string(out, s, core::detail::NulEscape::Zero);
  return out;
}

std::string float_text(double d) {
  if (d != d) return "NaN";
  if (d == std::numeric_limits<double>::infinity()) return "inf";
  if (d == -std::numeric_limits<double>::infinity()) return "-inf";
  return detail::format_f64(d);
}

Error message_error(std::string text) { return Error{std::move(text)}; }

template <class I>
ReadStatus read_integer(const Value& v, I& out, std::string_view name) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, name));
  if (auto u = v.as_u64()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::unexpected(invalid_value(v, name));
    out = static_cast<I>(*u);
    return {};
  }
  if (auto i = v.as_i64()) {
    if constexpr (std::is_unsigned_v<I>) {
      if (*i < 0) return std::unexpected(invalid_value(v, name));
    } else {
      if (*i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          *i > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(invalid_value(v, name));
    }
    out = static_cast<I>(*i);
    return {};
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::string describe_unexpected(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      if (auto u = v.as_u64()) return "integer `" + std::to_string(*u) + "`";
      if (auto i = v.as_i64()) return "integer `" + std::to_string(*i) + "`";
      if (auto d = v.as_f64()) return "floating point `" + float_text(*d) + "`";
      return "floating point `" + std::string(v.number_text().starts_with('-') ? "-inf" : "inf") + "`";
    case Type::String:
      return "string " + debug_string(v.as_string());
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expecting) {
  std::string m = "invalid type: ";
  m += describe_unexpected(v);
  m += ", expected ";
  m += expecting;
  return message_error(std::move(m));
}

Error invalid_value(const Value& v, std::string_view expecting) {
  std::string m = "invalid value: ";
  m += describe_unexpected(v);
  m += ", expected ";
  m += expecting;
  return message_error(std::move(m));
}

Error invalid_length(std::size_t len, std::string_view expecting) {
  std::string m = "invalid length " + std::to_string(len) + ", expected ";
  m += expecting;
  return message_error(std::move(m));
}

Error missing_field(std::string_view field) {
  std::string m = "missing field `";
  m += field;
  m += "`";
  return message_error(std::move(m));
}

Error duplicate_field(std::string_view field) {
  std::string m = "duplicate field `";
  m += field;
  m += "`";
  return message_error(std::move(m));
}

std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.empty()) return out;
  if (names.size() == 1) {
    out += "`";
    out += names[0];
    out += "`";
    return out;
  }
  if (names.size() == 2) {
    out += "`";
    out += names[0];
    out += "` or `";
    out += names[1];
    out += "`";
    return out;
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

namespace {

// "unknown <what> `name`, expected ..." or, when nothing is expected, "..., there are no <what>s".
Error unknown_name(std::string_view what, std::string_view name, const std::vector<std::string_view>& expected) {
  std::string m = "unknown ";
  m += what;
  m += " `";
  m += name;
  m += "`, ";
  if (expected.empty()) {
    m += "there are no ";
    m += what;
    m += "s";
  } else {
    m += "expected ";
    m += one_of(expected);
  }
  return message_error(std::move(m));
}

}  // namespace

Error unknown_field(std::string_view field, const std::vector<std::string_view>& expected) {
  return unknown_name("field", field, expected);
}

Error unknown_field(std::string_view field, std::initializer_list<std::string_view> expected) {
  return unknown_field(field, std::vector<std::string_view>(expected));
}

Error unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected) {
  return unknown_name("variant", variant, expected);
}

Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  return unknown_variant(variant, std::vector<std::string_view>(expected));
}

// ---------------------------------------------------------------- primitive readers

ReadStatus read(const Value& v, bool& out) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

ReadStatus read(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}

ReadStatus read(const Value& v, std::int8_t& out) { return read_integer(v, out, "i8"); }
ReadStatus read(const Value& v, std::int16_t& out) { return read_integer(v, out, "i16"); }
ReadStatus read(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
ReadStatus read(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }
ReadStatus read(const Value& v, std::uint8_t& out) { return read_integer(v, out, "u8"); }
ReadStatus read(const Value& v, std::uint16_t& out) { return read_integer(v, out, "u16"); }
ReadStatus read(const Value& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
ReadStatus read(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }

ReadStatus read(const Value& v, double& out) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  auto d = v.as_f64();
  if (!d) return std::unexpected(invalid_value(v, "f64"));
  out = *d;
  return {};
}

ReadStatus read(const Value& v, Value& out) {
  out = v;
  return {};
}

// ---------------------------------------------------------------- RecordReader

struct RecordReader::Impl {
  enum class Form : std::uint8_t { Object, Array, Invalid };

  const Value& input;
  std::string name;
  std::vector<std::string> fields;
  RecordOptions options;
  Form form = Form::Invalid;
  // Object form: rank at which each present key's value is read (its last occurrence in
  // visit order) and the number of visited members; missing fields rank after them.
  std::unordered_map<std::string_view, std::size_t> value_rank;
  std::size_t visited = 0;
  std::optional<std::size_t> best_rank;
  std::optional<Error> best;

  Impl(const Value& in, std::string_view n, std::vector<std::string> f, RecordOptions o)
      : input(in), name(n), fields(std::move(f)), options(o) {}

  void offer(std::size_t rank, Error e) {
    if (!best_rank || rank < *best_rank) {
      best_rank = rank;
      best = std::move(e);
    }
  }

  std::optional<std::size_t> field_index(std::string_view field) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == field) return i;
    return std::nullopt;
  }

  std::vector<std::string_view> field_views() const {
    return std::vector<std::string_view>(fields.begin(), fields.end());
  }

  void visit_member(std::string_view key, std::size_t rank, std::unordered_map<std::string_view, bool>& seen) {
    auto [it, inserted] = seen.emplace(key, true);
    if (!inserted) {
      offer(rank, duplicate_field(key));
    } else if (options.deny_unknown && !field_index(key)) {
      offer(rank, unknown_field(key, field_views()));
    }
    value_rank[key] = rank;
  }

  void start() {
    if (input.is_object()) {
      form = Form::Object;
      const Object& o = input.as_object();
      const std::vector<std::string>* order = o.source_order();
      std::unordered_map<std::string_view, bool> seen;
      bool use_source = order != nullptr;
      if (use_source) {
        // The source order only describes this object while every key it names is present.
        std::size_t distinct = 0;
        std::unordered_map<std::string_view, bool> names;
        for (const std::string& k : *order)
          if (names.emplace(k, true).second) {
            ++distinct;
            if (!o.contains(k)) use_source = false;
          }
        if (distinct != o.size()) use_source = false;
      }
      if (use_source) {
        for (const std::string& k : *order) visit_member(k, visited++, seen);
      } else {
        for (const Member& m : o) visit_member(m.key, visited++, seen);
      }
    } else if (input.is_array() && options.allow_array) {
      form = Form::Array;
      const std::size_t len = input.as_array().size();
      if (len > fields.size()) offer(fields.size(), invalid_length(len, "fewer elements in array"));
    } else {
      offer(0, invalid_type(input, "struct " + name));
    }
  }

  std::size_t missing_rank(std::string_view field) const {
    auto idx = field_index(field);
    return visited + (idx ? *idx : fields.size());
  }
};

RecordReader::RecordReader(const Value& input, std::string_view name, std::initializer_list<std::string_view> fields,
                           RecordOptions options)
    : RecordReader(input, name, std::vector<std::string_view>(fields), options) {}

RecordReader::RecordReader(const Value& input, std::string_view name, std::vector<std::string_view> fields,
                           RecordOptions options)
    : impl_(std::make_unique<Impl>(input, name, std::vector<std::string>(fields.begin(), fields.end()), options)) {
  impl_->start();
}

RecordReader::~RecordReader() = default;

bool RecordReader::is_array_form() const noexcept { return impl_->form == Impl::Form::Array; }

const Value* RecordReader::get(std::string_view field) const {
  switch (impl_->form) {
    case Impl::Form::Object:
      return impl_->input.find(field);
    case Impl::Form::Array: {
      auto idx = impl_->field_index(field);
      const Array& a = impl_->input.as_array();
      if (!idx || *idx >= a.size()) return nullptr;
      return &a[*idx];
    }
    case Impl::Form::Invalid:
      break;
  }
  return nullptr;
}

const Value* RecordReader::begin_field(std::string_view field, Presence presence) {
  Impl& im = *impl_;
  switch (im.form) {
    case Impl::Form::Object: {
      const Value* v = im.input.find(field);
      if (v == nullptr && presence == Presence::Required) im.offer(im.missing_rank(field), missing_field(field));
      return v;
    }
    case Impl::Form::Array: {
      auto idx = im.field_index(field);
      if (!idx) return nullptr;
      const Array& a = im.input.as_array();
      if (*idx < a.size()) return &a[*idx];
      if (presence != Presence::Defaulted)
        im.offer(*idx,
                 invalid_length(*idx, "struct " + im.name + " with " + std::to_string(im.fields.size()) + " elements"));
      return nullptr;
    }
    case Impl::Form::Invalid:
      break;
  }
  return nullptr;
}

void RecordReader::field_failed(std::string_view field, Error error) {
  Impl& im = *impl_;
  std::size_t rank = 0;
  if (im.form == Impl::Form::Object) {
    auto it = im.value_rank.find(field);
    rank = it != im.value_rank.end() ? it->second : im.missing_rank(field);
  } else {
    auto idx = im.field_index(field);
    rank = idx ? *idx : im.fields.size();
  }
  im.offer(rank, std::move(error));
}

Value RecordReader::remaining() const {
  Object rest(false);
  if (impl_->form != Impl::Form::Object) return Value(std::move(rest));
  const Object& o = impl_->input.as_object();
  for (const Member& m : o)
    if (!impl_->field_index(m.key)) rest.insert(m.key, m.value);
  if (const auto* order = o.source_order()) {
    std::vector<std::string> keys;
    for (const std::string& k : *order)
      if (!impl_->field_index(k)) keys.push_back(k);
    rest.set_source_order(std::move(keys));
  }
  return Value(std::move(rest));
}

ReadStatus RecordReader::finish() {
  if (impl_->best) return std::unexpected(*impl_->best);
  return {};
}

}  // namespace ostrel::core::json
