/*
 * Turns a JSON value into a script statement for the page, and holds long texts apart until they
 * are fetched. A value is checked for UTF-8, copied and mended only if that fails, then written
 * between kOpen and kClose; parsed_script later recognises a statement by those same two markers.
 * lift_long_strings empties long strings in place and records a path for each, which
 * restore_long_strings walks again, so the value must keep its shape between the two calls.
 * ParcelShelf keeps texts by token under one mutex, and its bytes_ must equal the summed sizes of
 * the texts it holds.
 */
#include "shell/reply_script.hpp"

#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ostrel/core/id.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/desktop/command_list.hpp"
#include "ostrel/diag/diag.hpp"

namespace ostrel::desktop {

namespace json = core::json;

namespace {

// The longest compact text of the value: a string byte escapes to at most six bytes.
std::size_t written_bound(const json::Value& v) {
  // Counts the widest form of each part: five for "false", two quotes around a string, a comma
  // after each item, a colon and a comma for each member. For {"a":true} that is 2 + (2 + 6 + 5 +
  // 2) = 17 bytes, where the text takes 10. reply_script reserves its buffer from this, so a
  // change to how values are written must keep the count an upper bound.
  switch (v.type()) {
    case json::Type::Null:
    case json::Type::Bool:
      return 5;
    case json::Type::Number:
      return v.number_text().size();
    case json::Type::String:
      return 2 + 6 * v.as_string().size();
    case json::Type::Array: {
      std::size_t n = 2;
      for (const json::Value& item : v.as_array()) n += written_bound(item) + 1;
      return n;
    }
    case json::Type::Object: {
      std::size_t n = 2;
      for (const json::Member& m : v.as_object())
        n += 2 + 6 * std::string_view(m.key).size() + written_bound(m.value) + 2;
      return n;
    }
  }
  return 0;
}

// Each message is a statement of its own: what the page's handler throws is reported and
// the messages after it still run.
constexpr std::string_view kOpen = "try{window.__ostrelIpc(";
// parsed_script finds the message by cutting off exactly kOpen and kClose, so a statement built
// with other text around it passes through that function unchanged.
constexpr std::string_view kClose = ");}catch(e){console.error(e);}";

// The value itself when it is valid UTF-8, else a mended copy in `mended`.
const json::Value& clean(const json::Value& value, std::optional<json::Value>& mended) {
  // The result refers to one of the two arguments, so the caller keeps `mended` alive for as long
  // as it uses the reference. `mended` stays empty when no copy was needed, which reply_script
  // tests before wiping.
  if (is_valid_utf8_value(value)) return value;
  mended.emplace(value);
  mend_utf8(*mended);
  return *mended;
}

}  // namespace

bool is_valid_utf8_value(const json::Value& v) noexcept {
  switch (v.type()) {
    case json::Type::String:
      return core::text::is_valid_utf8(v.as_string());
    case json::Type::Array:
      for (const json::Value& item : v.as_array()) {
        if (!is_valid_utf8_value(item)) return false;
      }
      return true;
    case json::Type::Object:
      for (const json::Member& m : v.as_object()) {
        if (!core::text::is_valid_utf8(m.key) || !is_valid_utf8_value(m.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

void mend_utf8(json::Value& v) {
  switch (v.type()) {
    case json::Type::String:
      if (!core::text::is_valid_utf8(v.as_string())) {
        // The mended text is made first because it is read from the old one, which is then wiped
        // before the assignment can release its buffer.
        std::string mended = core::text::to_utf8_lossy(v.as_string());
        wipe_text(v.as_string());
        v.as_string() = std::move(mended);
      }
      break;
    case json::Type::Array:
      for (json::Value& item : v.as_array()) mend_utf8(item);
      break;
    case json::Type::Object: {
      json::Object& o = v.as_object();
      bool bad_key = false;
      for (json::Member& m : o) {
        // Values are mended in place even when the keys turn out well formed; the rebuild below
        // then only has to move them.
        mend_utf8(m.value);
        bad_key = bad_key || !core::text::is_valid_utf8(m.key);
      }
      if (!bad_key) break;
      // Keys are rebuilt: two keys that differ only in their bad bytes become one, the later
      // value winning, as a second insert does.
      std::vector<std::pair<std::string, json::Value>> members;
      members.reserve(o.size());
      for (json::Member& m : o) members.emplace_back(core::text::to_utf8_lossy(m.key), std::move(m.value));
      // The new object takes over the old one's ordered() setting.
      json::Object rebuilt(o.ordered());
      for (auto& [key, value] : members) rebuilt.insert(std::move(key), std::move(value));
      o = std::move(rebuilt);
      break;
    }
    default:
      break;
  }
}

// Looks the command up by exact name. One that is not in the list counts as carrying no secret, so
// a command that returns one needs its entry there marked ReplySecrecy::Secret.
bool reply_carries_secret(std::string_view command) {
  for (const auto& c : command_descriptions()) {
    if (c.name == command) return c.reply == ReplySecrecy::Secret;
  }
  return false;
}

std::string reply_script(std::int64_t id, bool ok, const json::Value& original) {
  return reply_script(id, ok, original, nullptr);
}

std::string reply_script(std::int64_t id, bool ok, const json::Value& original, const json::Value* parcels) {
  std::optional<json::Value> mended;
  const json::Value& value = clean(original, mended);
  const std::string number = std::to_string(id);
  std::string out;
  out.reserve(96 + kOpen.size() + kClose.size() + number.size() + written_bound(value));
  out += kOpen;
  out += '{';
  // The value is written at one of two places to keep the members in key order: "error" sorts
  // before "id", "value" after "parcels". Id 7 with ok and a null value gives
  // {"id":7,"kind":"reply","ok":true,"value":null}.
  if (!ok) {
    out += "\"error\":";
    json::write(out, value);
    out += ',';
  }
  out += "\"id\":";
  out += number;
  out += ok ? ",\"kind\":\"reply\",\"ok\":true" : ",\"kind\":\"reply\",\"ok\":false";
  if (parcels != nullptr) {
    out += ",\"parcels\":";
    json::write(out, *parcels);
  }
  if (ok) {
    out += ",\"value\":";
    json::write(out, value);
  }
  out += '}';
  out += kClose;
  // This copy belongs to the call alone, so a caller that wipes its own value could not reach it.
  if (mended) wipe_strings(*mended);
  return out;
}

std::string message_script(const json::Value& original) {
  std::optional<json::Value> mended;
  const json::Value& message = clean(original, mended);
  std::string out(kOpen);
  json::write(out, message);
  out += kClose;
  return out;
}

std::string parsed_script(std::string script) {
  if (script.size() <= kParsedScriptAbove || !script.starts_with(kOpen) || !script.ends_with(kClose)) return script;
  const std::string_view message =
      std::string_view(script).substr(kOpen.size(), script.size() - kOpen.size() - kClose.size());
  // Each escaped character adds one byte, so counting them first gives the exact size of the
  // result and the buffer is allocated once. In "it's\n", written as JSON, the apostrophe and the
  // backslash each gain a backslash, which the script's string literal removes again before
  // JSON.parse reads the text.
  std::size_t escapes = 0;
  for (const char c : message) escapes += c == '\\' || c == '\'' ? 1 : 0;
  constexpr std::string_view kParse = "JSON.parse('";
  constexpr std::string_view kParsed = "')";
  std::string out;
  out.reserve(script.size() + escapes + kParse.size() + kParsed.size());
  out += kOpen;
  out += kParse;
  // The JSON text holds no line break or other control character (its strings escape them),
  // so these two are all a quoted string needs escaped.
  for (const char c : message) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += kParsed;
  out += kClose;
  return out;
}

namespace {

// `path` works as a stack: each level pushes its key or index, descends and pops, so at a string
// it holds the steps from the root. With {"a":["x", long]} the long string is recorded under
// ["a",1].
void lift_into(json::Value& v, std::size_t min_bytes, std::vector<json::Value>& path, std::vector<Parcel>& out) {
  switch (v.type()) {
    case json::Type::String:
      if (v.as_string().size() >= min_bytes) {
        auto where = json::Value::array();
        for (const json::Value& step : path) where.push_back(step);
        out.push_back({std::move(where), std::move(v.as_string())});
        // A moved-from string has an unspecified content, so it is cleared to leave the empty
        // string that callers expect.
        v.as_string().clear();
      }
      break;
    case json::Type::Array: {
      long long index = 0;
      for (json::Value& item : v.as_array()) {
        path.emplace_back(index++);
        lift_into(item, min_bytes, path, out);
        path.pop_back();
      }
      break;
    }
    case json::Type::Object:
      for (json::Member& m : v.as_object()) {
        path.emplace_back(std::string(m.key));
        lift_into(m.value, min_bytes, path, out);
        path.pop_back();
      }
      break;
    default:
      break;
  }
}

}  // namespace

std::vector<Parcel> lift_long_strings(json::Value& value, std::size_t min_bytes) {
  std::vector<Parcel> out;
  std::vector<json::Value> path;
  lift_into(value, min_bytes, path, out);
  return out;
}

void restore_long_strings(json::Value& value, std::vector<Parcel>& parcels) {
  // Follows each path from the root. A step that no longer fits, such as an index past the end, or
  // a place that is not a string now, skips that parcel and leaves its text in `parcels`.
  for (Parcel& p : parcels) {
    json::Value* at = &value;
    for (const json::Value& step : p.path.as_array()) {
      if (at == nullptr) break;
      if (step.type() == json::Type::String) {
        at = at->find(step.as_string());
      } else if (at->type() == json::Type::Array && step.as_u64() && *step.as_u64() < at->as_array().size()) {
        at = &at->as_array()[static_cast<std::size_t>(*step.as_u64())];
      } else {
        at = nullptr;
      }
    }
    if (at != nullptr && at->type() == json::Type::String) at->as_string() = std::move(p.text);
  }
}

std::string ParcelShelf::put(std::string text, Clock::time_point now) {
  std::string token = core::id::new_uuid_v4();
  core::MutexLock lock(mutex_);
  forget_expired_locked(now);
  // Expired parcels went first, so that they push out no fresh one. With a bound of 100, parcels
  // of 60 (oldest) and 30 waiting and 50 coming in, 140 is too much; dropping the 60 leaves 80.
  // The map is sorted by token, hence the search for the lowest order.
  while (!parcels_.empty() && bytes_ + text.size() > max_bytes_) {
    auto oldest = parcels_.begin();
    for (auto it = parcels_.begin(); it != parcels_.end(); ++it) {
      if (it->second.order < oldest->second.order) oldest = it;
    }
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - oldest->second.put_at);
    diag::log_warning(fmt::format("a reply's parcel of {} bytes, unfetched for {} s, was dropped: the parcels waiting "
                                  "for the page would pass {} bytes",
                                  oldest->second.text.size(), age.count(), max_bytes_));
    erase_locked(oldest);
  }
  // Counted before the text is moved into its entry, after which its size could not be relied on.
  bytes_ += text.size();
  parcels_.insert_or_assign(token, Entry{std::move(text), now, next_order_++, {}, 0});
  return token;
}

std::optional<std::string> ParcelShelf::take(std::string_view token) {
  core::MutexLock lock(mutex_);
  auto it = parcels_.find(token);
  if (it == parcels_.end()) return std::nullopt;
  std::string text = std::move(it->second.text);
  // Uses the size of the local string, since the entry's own has been moved from; erase_locked
  // would subtract the wrong number here.
  bytes_ -= text.size();
  parcels_.erase(it);
  return text;
}

std::optional<std::string> ParcelShelf::take_piece(std::string_view token, std::size_t offset, std::size_t max) {
  core::MutexLock lock(mutex_);
  auto it = parcels_.find(token);
  // An offset equal to the size is allowed and gives an empty piece.
  if (it == parcels_.end() || offset > it->second.text.size()) return std::nullopt;
  std::string piece = it->second.text.substr(offset, max);
  // Bytes count once however often they are fetched: a piece asked for again (a retried
  // load) does not use up the rest of the parcel.
  auto& ranges = it->second.served;
  std::size_t begin = offset;
  std::size_t end = offset + piece.size();
  auto next = ranges.upper_bound(begin);
  // Steps back to an earlier range that overlaps or touches the piece, so the loop can join it. In
  // a parcel of 10 with [0,4) and [6,8) served, the piece [3,7) absorbs both: served_bytes falls
  // from 6 to 0, then [0,8) brings it to 8 and the parcel stays.
  if (next != ranges.begin() && std::prev(next)->second >= begin) --next;
  while (next != ranges.end() && next->first <= end) {
    begin = std::min(begin, next->first);
    end = std::max(end, next->second);
    it->second.served_bytes -= next->second - next->first;
    next = ranges.erase(next);
  }
  if (end > begin) {
    ranges.emplace(begin, end);
    it->second.served_bytes += end - begin;
  }
  // The piece is a copy, so the entry can go before it is returned. An empty parcel goes at its
  // first request, as 0 bytes of 0 are served.
  if (it->second.served_bytes >= it->second.text.size()) erase_locked(it);
  return piece;
}

void ParcelShelf::forget_expired(Clock::time_point now) {
  core::MutexLock lock(mutex_);
  forget_expired_locked(now);
}

void ParcelShelf::forget_expired_locked(Clock::time_point now) {
  for (auto it = parcels_.begin(); it != parcels_.end();) {
    // The successor is taken first because erasing invalidates the iterator to the erased entry,
    // and only that one.
    auto next = std::next(it);
    if (now - it->second.put_at >= kParcelLifetime) erase_locked(it);
    it = next;
  }
}

void ParcelShelf::erase_locked(std::map<std::string, Entry, std::less<>>::iterator it) {
  bytes_ -= it->second.text.size();
  parcels_.erase(it);
}

void ParcelShelf::clear() {
  core::MutexLock lock(mutex_);
  parcels_.clear();
  bytes_ = 0;
}

std::size_t ParcelShelf::size() const {
  core::MutexLock lock(mutex_);
  return parcels_.size();
}

std::size_t ParcelShelf::bytes() const {
  core::MutexLock lock(mutex_);
  return bytes_;
}

// Covers the capacity, not just the size, because a string that was shortened keeps old bytes past
// its end. explicit_bzero is a write the compiler does not remove, even when the buffer is not
// read again.
void wipe_text(std::string& text) noexcept {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

void wipe_strings(json::Value& value) noexcept {
  switch (value.type()) {
    case json::Type::String:
      wipe_text(value.as_string());
      break;
    case json::Type::Array:
      for (json::Value& item : value.as_array()) wipe_strings(item);
      break;
    case json::Type::Object:
      for (json::Member& m : value.as_object()) wipe_strings(m.value);
      break;
    default:
      break;
  }
}

}  // namespace ostrel::desktop
