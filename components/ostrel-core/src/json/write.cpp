// Compact, pretty and canonical writers.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "json/internal.hpp"

namespace ostrel::core::json {

namespace {

// 0: written raw; otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// Walks s for its JSON string text: plain(text, n) for each stretch written as it stands,
// escaped(text, n) for the escape of each character that needs one.
template <class Plain, class Escaped>
[[gnu::always_inline]] inline void escape_pieces(std::string_view s, Plain&& plain, Escaped&& escaped) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p != end) {
    if (end - p >= 8 && !detail::word_needs_care(p, false)) {
      p += 8;
      continue;
    }
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    plain(run, static_cast<std::size_t>(p - run));
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      escaped(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      escaped(esc, 2);
    }
    run = ++p;
  }
  plain(run, static_cast<std::size_t>(end - run));
}

// The writer of the pretty and canonical texts; CompactWriter below writes the compact one.
enum class Style { Pretty, Canonical };

class Writer {
 public:
  Writer(std::string& out, Style style) : out_(out), style_(style) {}

  void value(const Value& v, std::size_t depth) {
    switch (v.type()) {
      case Type::Null:
        out_ += "null";
        break;
      case Type::Bool:
        out_ += v.as_bool() ? "true" : "false";
        break;
      case Type::Number:
        out_ += v.number_text();
        break;
      case Type::String:
        write_string(out_, v.as_string());
        break;
      case Type::Array:
        array(v.as_array(), depth);
        break;
      case Type::Object:
        object(v.as_object(), depth);
        break;
    }
  }

 private:
  void newline(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
  }

  void array(const Array& a, std::size_t depth) {
    out_.push_back('[');
    if (a.empty()) {
      out_.push_back(']');
      return;
    }
    bool first = true;
    for (const Value& item : a) {
      if (!first) out_.push_back(',');
      first = false;
      if (style_ == Style::Pretty) newline(depth + 1);
      value(item, depth + 1);
    }
    if (style_ == Style::Pretty) newline(depth);
    out_.push_back(']');
  }

  void member(const Member& m, bool first, std::size_t depth) {
    if (!first) out_.push_back(',');
    if (style_ == Style::Pretty) newline(depth + 1);
    write_string(out_, m.key);
    out_.push_back(':');
    if (style_ == Style::Pretty) out_.push_back(' ');
    value(m.value, depth + 1);
  }

  void object(const Object& o, std::size_t depth) {
    out_.push_back('{');
    if (o.empty()) {
      out_.push_back('}');
      return;
    }
    if (style_ == Style::Canonical && o.ordered()) {
      std::vector<const Member*> sorted;
      sorted.reserve(o.size());
      for (const Member& m : o) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(),
                [](const Member* a, const Member* b) { return std::string_view(a->key) < std::string_view(b->key); });
      bool first = true;
      for (const Member* m : sorted) {
        member(*m, first, depth);
        first = false;
      }
    } else {
      bool first = true;
      for (const Member& m : o) {
        member(m, first, depth);
        first = false;
      }
    }
    if (style_ == Style::Pretty) newline(depth);
    out_.push_back('}');
  }

  std::string& out_;
  Style style_;
};

// Bytes of the compact text of v when no string needs escaping, or more: each non-empty
// container is counted with one comma too many.
std::size_t compact_size(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return 4;
    case Type::Bool:
      return v.as_bool() ? 4 : 5;
    case Type::Number:
      return v.number_text().size();
    case Type::String:
      return detail::Access::text(v).size() + 2;
    case Type::Array: {
      std::size_t n = 2;
      for (const Value& item : detail::Access::array(v)) n += compact_size(item) + 1;
      return n;
    }
    case Type::Object: {
      std::size_t n = 2;
      for (const Member& m : detail::Access::object(v)) n += m.key.size() + 4 + compact_size(m.value);
      return n;
    }
  }
  return 0;
}

// Bytes that escaping adds to s.
std::size_t text_escape_extra(std::string_view s) {
  std::size_t n = 0;
  escape_pieces(
      s, [](const char*, std::size_t) {}, [&n](const char*, std::size_t size) { n += size - 1; });
  return n;
}

// Bytes that escaping adds to the strings (keys included) of v.
std::size_t escape_extra(const Value& v) {
  std::size_t n = 0;
  switch (v.type()) {
    case Type::String:
      n = text_escape_extra(detail::Access::text(v));
      break;
    case Type::Array:
      for (const Value& item : detail::Access::array(v)) n += escape_extra(item);
      break;
    case Type::Object:
      for (const Member& m : detail::Access::object(v)) n += text_escape_extra(m.key) + escape_extra(m.value);
      break;
    default:
      break;
  }
  return n;
}

// The compact writer. It writes into pieces of growing size, checking for room before each
// token, and the whole text is copied once into its string of exactly that size: a walk of
// its own to size the text costs about as much as writing it, and growing the string as it
// is written copies it over and over. The first piece is on the stack; the others come from
// the heap below the size glibc maps pages for, so that a large text does not fault in
// fresh pages for each piece.
class CompactWriter {
 public:
  CompactWriter() = default;
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;

  void value(const Value& v) {
    switch (v.type()) {
      case Type::Null:
        put("null", 4);
        break;
      case Type::Bool:
        if (v.as_bool()) {
          put("true", 4);
        } else {
          put("false", 5);
        }
        break;
      case Type::Number: {
        const std::string_view text = v.number_text();
        put(text.data(), text.size());
        break;
      }
      case Type::String:
        string(detail::Access::text(v));
        break;
      case Type::Array: {
        room(1);
        *at_++ = '[';
        const auto& items = detail::Access::array(v);
        for (const Value* item = items.begin(); item != items.end(); ++item) {
          if (item != items.begin()) {
            room(1);
            *at_++ = ',';
          }
          if (item + 1 != items.end()) prefetch(item[1]);
          value(*item);
        }
        room(1);
        *at_++ = ']';
        break;
      }
      case Type::Object: {
        room(1);
        *at_++ = '{';
        const auto& members = detail::Access::object(v);
        for (const Member* m = members.begin(); m != members.end(); ++m) {
          if (m != members.begin()) {
            room(1);
            *at_++ = ',';
          }
          if (m + 1 != members.end()) prefetch(m[1].value);
          string(m->key, 1);
          *at_++ = ':';
          value(m->value);
        }
        room(1);
        *at_++ = '}';
        break;
      }
    }
  }

  // Appends the text written to out.
  void finish(std::string& out) {
    std::size_t size = static_cast<std::size_t>(at_ - base_);
    for (const Piece& p : pieces_) size += p.used;
    const std::size_t start = out.size();
    // The size given to the operation may be the larger capacity made (libstdc++ 12).
    out.resize_and_overwrite(start + size, [&](char* data, std::size_t) noexcept {
      char* to = data + start;
      for (const Piece& p : pieces_) {
        std::memcpy(to, p.data, p.used);
        to += p.used;
      }
      std::memcpy(to, base_, static_cast<std::size_t>(at_ - base_));
      return start + size;
    });
  }

 private:
  struct Piece {
    const char* data;
    std::size_t used;
  };
  static constexpr std::size_t kLargestPiece = 64 * 1024;

  // Asks for the memory the next value's text or items are in while this one is written:
  // a walk of a parsed document waits on memory more than it computes.
  static void prefetch(const Value& v) {
    switch (v.type()) {
      case Type::String:
        __builtin_prefetch(detail::Access::text(v).data());
        break;
      case Type::Array:
        __builtin_prefetch(detail::Access::array(v).begin());
        break;
      case Type::Object:
        __builtin_prefetch(detail::Access::object(v).begin());
        break;
      default:
        break;
    }
  }

  // Room for n more bytes.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) [[unlikely]]
      next_piece(n);
  }

  void next_piece(std::size_t n) {
    pieces_.push_back({base_, static_cast<std::size_t>(at_ - base_)});
    size_ = std::max(std::min(size_ * 2, kLargestPiece), n);
    owned_.emplace_back(new char[size_]);
    base_ = at_ = owned_.back().get();
    end_ = base_ + size_;
  }

  void put(const char* text, std::size_t n) {
    room(n);
    std::memcpy(at_, text, n);
    at_ += n;
  }

  // The string and its quotes, with room for `after` more bytes behind them.
  void string(std::string_view s, std::size_t after = 0) {
    room(s.size() + 2 + after);
    *at_++ = '"';
    // The room made holds the string as it stands; an escape adds bytes, so after one each
    // piece makes its own room, with the closing quote's and `after`.
    bool escaped = false;
    escape_pieces(
        s,
        [&](const char* text, std::size_t n) {
          if (escaped) room(n + 1 + after);
          std::memcpy(at_, text, n);
          at_ += n;
        },
        [&](const char* text, std::size_t n) {
          escaped = true;
          room(n + 1 + after);
          std::memcpy(at_, text, n);
          at_ += n;
        });
    *at_++ = '"';
  }

  char first_[1024];
  char* base_ = first_;  // of the piece being written
  char* at_ = first_;
  char* end_ = first_ + sizeof first_;
  std::size_t size_ = sizeof first_;
  std::vector<Piece> pieces_;  // the full ones, in order
  std::vector<std::unique_ptr<char[]>> owned_;
};

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  auto append = [&out](const char* text, std::size_t n) { out.append(text, n); };
  escape_pieces(s, append, append);
  out.push_back('"');
}

void write(std::string& out, const Value& v) {
  CompactWriter writer;
  writer.value(v);
  writer.finish(out);
}

std::size_t compact_text_size(const Value& v) {
  switch (v.type()) {
    case Type::String: {
      const std::string_view s = detail::Access::text(v);
      return s.size() + text_escape_extra(s) + 2;
    }
    case Type::Array: {
      const auto& items = detail::Access::array(v);
      std::size_t n = items.empty() ? 2 : 1 + items.size();  // brackets and the commas between
      for (const Value& item : items) n += compact_text_size(item);
      return n;
    }
    case Type::Object: {
      const auto& members = detail::Access::object(v);
      std::size_t n = members.empty() ? 2 : 1 + members.size();
      for (const Member& m : members) n += m.key.size() + text_escape_extra(m.key) + 3 + compact_text_size(m.value);
      return n;
    }
    default:
      return compact_size(v);
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

std::string to_pretty_string(const Value& v) {
  std::string out;
  Writer(out, Style::Pretty).value(v, 0);
  return out;
}

std::string to_canonical_string(const Value& v) {
  // The room the text needs, made once: a large text is not copied as it grows. The canonical
  // text is the compact one with its keys in order, so this is its size or a little more.
  std::string out;
  out.reserve(compact_size(v) + escape_extra(v));
  Writer(out, Style::Canonical).value(v, 0);
  return out;
}

}  // namespace ostrel::core::json
