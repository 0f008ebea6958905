/*
 * Turns libyaml's event stream into one JSON value without recursion. Builder::run() pulls events
 * and handle() acts on each: a start event pushes a Frame, an end event pops it, and place() puts
 * the finished value into the container below or, with none left, into the result. Scalars pass
 * through resolve_scalar(), which picks their JSON type. Finished anchored values are kept with
 * their size, so that an alias can be charged to the copy budgets before it is copied. The first
 * handler to return false ends the reading.
 */
#include "exchange/yaml_reader.hpp"
#include "core_names.hpp"

#include <yaml.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::http::exchange {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Empty text is refused, and resolve_plain() relies on that: "1e" has no exponent digits and
// therefore stays a string.
bool is_digits(std::string_view s, std::string_view allowed) {
  if (s.empty()) return false;
  for (char c : s) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

constexpr std::string_view kDec = "0123456789";

// An integer of the given base as JSON text; nullopt past the unsigned 64-bit range.
std::optional<std::string> based_integer(std::string_view digits, unsigned base) {
  std::uint64_t n = 0;
  for (char c : digits) {
    // The digits must already be checked against the base. Setting bit 0x20 lowers a letter, so
    // 'F' and 'f' both give 15.
    unsigned d = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    // Tested before multiplying, since unsigned arithmetic would wrap silently: sixteen hex digits
    // F still fit, a seventeenth gives nullopt.
    if (n > (UINT64_MAX - d) / base) return std::nullopt;
    n = n * base + d;
  }
  return std::to_string(n);
}

std::string strip_zeros(std::string_view digits) {
  // JSON numbers allow no leading zeros. The last digit is kept, so "007" gives "7" and "000"
  // gives "0".
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

// A plain scalar under the core schema.
json::Value resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json::Value();
  if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
  // Only unsigned text gets a base prefix, so "-0x1F" ends up as a string. A based number past 64
  // bits leaves `based` empty and falls through to the decimal checks, where the prefix letter
  // makes it a string too.
  if (s.size() > 2 && s[0] == '0') {
    std::optional<std::string> based;
    std::string_view rest = s.substr(2);
    if (s[1] == 'x' && is_digits(rest, "0123456789abcdefABCDEF")) based = based_integer(rest, 16);
    if (s[1] == 'o' && is_digits(rest, "01234567")) based = based_integer(rest, 8);
    if (s[1] == 'b' && is_digits(rest, "01")) based = based_integer(rest, 2);
    if (based) return *json::Value::number_from_text(*based);
  }
  std::string_view body = s;
  std::string sign;
  if (body.front() == '+' || body.front() == '-') {
    if (body.front() == '-') sign = "-";
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return json::Value();
  // Compares `s`, not `body`: a signed ".nan" is no special value and stays a string, whereas the
  // infinities may carry a sign.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return json::Value();
  if (is_digits(body, kDec)) return *json::Value::number_from_text(sign + strip_zeros(body));
  // [0-9]*(\.[0-9]*)?([eE][-+]?[0-9]+)? with at least one digit before the exponent.
  std::size_t e = body.find_first_of("eE");
  std::string_view mantissa = body.substr(0, e);
  std::string_view exponent = e == std::string_view::npos ? std::string_view() : body.substr(e + 1);
  std::size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // Catches text without a mantissa digit, such as "-", "." or "e5".
  if (whole.empty() && fraction.empty()) return json::Value(std::string(s));
  if ((!whole.empty() && !is_digits(whole, kDec)) || (!fraction.empty() && !is_digits(fraction, kDec))) {
    return json::Value(std::string(s));
  }
  // Rebuilds the number in JSON's stricter grammar: a leading plus is dropped and a missing side
  // of the dot becomes "0". "-.5e+03" turns into "-0.5e+03", and "+012.e3" into "12.0e3".
  std::string text = sign + (whole.empty() ? std::string("0") : strip_zeros(whole));
  if (dot != std::string_view::npos) text += "." + (fraction.empty() ? std::string("0") : std::string(fraction));
  if (e != std::string_view::npos) {
    std::string_view exp_digits = exponent;
    std::string exp_sign;
    if (!exp_digits.empty() && (exp_digits.front() == '+' || exp_digits.front() == '-')) {
      exp_sign = exp_digits.front();
      exp_digits.remove_prefix(1);
    }
    if (!is_digits(exp_digits, kDec)) return json::Value(std::string(s));
    text += body[e] + exp_sign + std::string(exp_digits);
  }
  if (auto n = json::Value::number_from_text(text)) return *n;
  return json::Value(std::string(s));
}

json::Value resolve_scalar(const yaml_event_t& ev) {
  std::string_view text(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
  const char* tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
  // These two tags force a string whatever the text looks like, so !!str 12 gives "12". Other tags
  // are not consulted; the scalar's style decides.
  if (tag != nullptr && (std::string_view(tag) == kStrTag || std::string_view(tag) == "!")) {
    return json::Value(std::string(text));
  }
  if (ev.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return json::Value(std::string(text));
  return resolve_plain(text);
}

// A finished anchored value with the size of its whole subtree, so an alias can be priced without
// walking it.
struct Anchored {
  json::Value value;
  std::size_t nodes = 0;
  std::size_t bytes = 0;  // scalar and key text inside
};

// A container still being filled. In a mapping, an empty `key` means that the next node is a key,
// a set one that it is the value. `nodes` starts at 1 for the container itself; keys add bytes but
// no node, so {a: bc} ends with 2 nodes and 3 bytes.
struct Frame {
  json::Value value;
  std::optional<std::string> anchor;
  std::optional<std::string> key;  // a mapping's pending key
  std::vector<std::string> order;  // a mapping's keys in text order
  std::size_t nodes = 1;
  std::size_t bytes = 0;
};

// Serves a single run(): anchors, budgets and the document count are not reset.
class Builder {
 public:
  std::optional<json::Value> run(std::string_view text) {
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) return std::nullopt;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    bool ok = true;
    bool done = false;
    while (ok && !done) {
      yaml_event_t ev;
      if (yaml_parser_parse(&parser, &ev) == 0) {
        ok = false;
        break;
      }
      done = ev.type == YAML_STREAM_END_EVENT;
      // Whatever handle() keeps has to be copied out of the event, because the delete that follows
      // frees its buffers.
      ok = handle(ev);
      yaml_event_delete(&ev);
    }
    yaml_parser_delete(&parser);
    // Empty text parses without error but starts no document, so it is refused here.
    if (!ok || documents_ != 1 || !result_) return std::nullopt;
    return std::move(result_);
  }

  const YamlFailure& failure() const { return failure_; }

 private:
  static std::optional<std::string> anchor_of(const yaml_char_t* a) {
    if (a == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(a));
  }

  bool handle(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        ++documents_;
        return documents_ == 1;
      case YAML_SCALAR_EVENT: {
        const std::size_t length = ev.data.scalar.length;
        if (!stack_.empty() && stack_.back().value.is_object() && !stack_.back().key) {
          // Keys skip scalar resolution: the plain keys 1 and true become "1" and "true".
          stack_.back().key = std::string(reinterpret_cast<const char*>(ev.data.scalar.value), length);
          stack_.back().bytes += length;
          if (auto a = anchor_of(ev.data.scalar.anchor)) {
            if (!copy(1, length)) return false;
            // The anchor holds the resolved value, not the key text, so an alias to the key 1 used
            // as a value gives a number.
            anchors_[*a] = {resolve_scalar(ev), 1, length};
          }
          return true;
        }
        json::Value v = resolve_scalar(ev);
        if (auto a = anchor_of(ev.data.scalar.anchor)) {
          if (!copy(1, length)) return false;
          anchors_[*a] = {v, 1, length};
        }
        return place(std::move(v), 1, length);
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        if (it == anchors_.end()) return false;
        // Counted before the copy is made: the budget bounds the memory, not just the result.
        if (!copy(it->second.nodes, it->second.bytes)) return false;
        if (!stack_.empty() && stack_.back().value.is_object() && !stack_.back().key) {
          if (!it->second.value.is_string()) return false;
          stack_.back().key = it->second.value.as_string();
          stack_.back().bytes += it->second.bytes;
          return true;
        }
        return place(it->second.value, it->second.nodes, it->second.bytes);
      }
      case YAML_SEQUENCE_START_EVENT:
        return open(json::Value::array(), anchor_of(ev.data.sequence_start.anchor));
      case YAML_MAPPING_START_EVENT:
        return open(json::Value::object(), anchor_of(ev.data.mapping_start.anchor));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The stack cannot be empty here: libyaml pairs each end with a start, and a start that
        // open() refuses stops the reading.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.value.is_object()) f.value.as_object().set_source_order(std::move(f.order));
        if (f.anchor) {
          // An anchor is registered only once its container is complete, so with no earlier anchor
          // of that name, an alias inside its own container finds nothing and fails. The copy has
          // to come before `f.value` is moved away below.
          if (!copy(f.nodes, f.bytes)) return false;
          anchors_[*f.anchor] = {f.value, f.nodes, f.bytes};
        }
        return place(std::move(f.value), f.nodes, f.bytes);
      }
      default:
        return true;
    }
  }

  bool open(json::Value container, std::optional<std::string> anchor) {
    // A collection cannot be a mapping key.
    if (!stack_.empty() && stack_.back().value.is_object() && !stack_.back().key) return false;
    // 256 open containers are allowed; the 257th is refused. The recorded path names the slot
    // being filled at each level: inside "item", with one element already in its array, it reads
    // "item", "1".
    if (stack_.size() >= kMaxImportDepth) {
      failure_.cause = YamlFailure::Cause::TooDeep;
      for (const Frame& f : stack_) {
        failure_.place.push_back(f.value.is_array() ? std::to_string(f.value.as_array().size())
                                                    : f.key.value_or(std::string()));
      }
      return false;
    }
    Frame frame;
    frame.value = std::move(container);
    frame.anchor = std::move(anchor);
    stack_.push_back(std::move(frame));
    return true;
  }

  // Charges one copy of an anchored value to the budgets; false once either is spent.
  bool copy(std::size_t nodes, std::size_t bytes) {
    // The totals cover the whole document and never go down; landing exactly on a limit still
    // passes. Nested aliases grow fast: a list of ten scalars is 11 nodes, a list of ten aliases
    // to it 111, and the next level 1111.
    copied_nodes_ += nodes;
    copied_bytes_ += bytes;
    if (copied_nodes_ <= kMaxCopiedNodes && copied_bytes_ <= kMaxCopiedBytes) return true;
    failure_.cause = YamlFailure::Cause::AliasExpansion;
    return false;
  }

  bool place(json::Value v, std::size_t nodes, std::size_t bytes) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    // Sizes are passed up as each child finishes, so a frame's totals are complete by its own end
    // event.
    top.nodes += nodes;
    top.bytes += bytes;
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else {
      // Recorded before the key is moved out on the next step, and once per occurrence, so a
      // repeated key appears again in the order.
      top.order.push_back(*top.key);
      top.value.insert(std::move(*top.key), std::move(v));
      // A moved-from optional still holds a value; without the reset the next key would be taken
      // for a value.
      top.key.reset();
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::map<std::string, Anchored, std::less<>> anchors_;
  std::optional<json::Value> result_;
  std::size_t copied_nodes_ = 0;
  std::size_t copied_bytes_ = 0;
  int documents_ = 0;
  YamlFailure failure_;
};

}  // namespace

std::optional<json::Value> parse_yaml(std::string_view text) { return Builder().run(text); }

std::optional<json::Value> parse_yaml(std::string_view text, YamlFailure& failure) {
  Builder builder;
  std::optional<json::Value> out = builder.run(text);
  // Success clears whatever an earlier call left in `failure`. A syntax error keeps the default
  // cause, Other, with an empty place.
  failure = out ? YamlFailure{} : builder.failure();
  return out;
}

}  // namespace ostrel::http::exchange
