/*
 * Turns update offers, progress and errors into JSON and message texts, and decides whether an
 * offered version counts as newer. ProgressCoalescer stands between the download's chunks and the
 * receiver of events: chunk() adds small pieces together into fewer reports, and finish() flushes
 * the rest and closes the sequence. The error helpers choose a code by the kind of failure, and
 * to_json spells it through to_string. Apart from the coalescer, nothing here keeps state between
 * calls.
 */
#include <algorithm>
#include <limits>

#include "ostrel/app/update.hpp"

namespace ostrel::app::update {

core::json::Value to_json(const UpdateInfo& info) {
  // An absent text is written as null, so the key is present either way.
  auto text = [](const std::optional<std::string>& s) {
    return s ? core::json::Value(*s) : core::json::Value(nullptr);
  };
  core::json::Value out = core::json::Value::ordered_object();
  out.insert("version", info.version);
  out.insert("currentVersion", info.current_version);
  out.insert("date", text(info.date));
  out.insert("body", text(info.body));
  return out;
}

// Rewrites a timestamp by its fixed positions: "2024-05-01T09:07:03.120Z" becomes "2024-05-01
// 9:07:03.12 +00:00:00". The hour loses its leading zero, the fraction its trailing ones, and the
// offset gains seconds. Text of another shape gives none.
std::optional<std::string> format_publication_date(std::string_view t) {
  // Checks the bounds itself, so it may be asked about positions past the end.
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > t.size()) return false;
    return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(at), t.begin() + static_cast<std::ptrdiff_t>(at + n),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (!digits(0, 4) || t.size() < 20 || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2) || t[13] != ':' || !digits(14, 2) ||
      t[16] != ':' || !digits(17, 2)) {
    return std::nullopt;
  }
  // Position 19 is just behind the seconds; from here on the length varies.
  std::size_t i = 19;
  std::string fraction;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') fraction += t[i++];
    // A dot needs one to nine digits behind it.
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // Without a fraction the output still carries ".0"; the trimming above likewise leaves one
  // digit, so ".000" also ends as "0".
  if (fraction.empty()) fraction = "0";
  std::string offset;
  // Both forms of offset must end exactly at the end of the text, so anything trailing is refused.
  if (i + 1 == t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    offset = "+00:00:00";
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && digits(i + 1, 2) && t[i + 3] == ':' &&
             digits(i + 4, 2)) {
    offset = std::string(1, t[i]) + std::string(t.substr(i + 1, 5)) + ":00";
    // A zero offset has one spelling, whichever sign it came with.
    if (offset == "-00:00:00") offset = "+00:00:00";
  } else {
    return std::nullopt;
  }
  // Going through a number is what drops the zero: "09" is printed as 9.
  const int hour = (t[11] - '0') * 10 + (t[12] - '0');
  return std::string(t.substr(0, 10)) + " " + std::to_string(hour) + ":" + std::string(t.substr(14, 2)) + ":" +
         std::string(t.substr(17, 2)) + "." + fraction + " " + offset;
}

core::json::Value to_json(const DownloadEvent& event) {
  core::json::Value out = core::json::Value::ordered_object();
  switch (event.kind) {
    case EventKind::Started:
      out.insert("event", "started");
      out.insert("contentLength",
                 event.content_length ? core::json::Value(*event.content_length) : core::json::Value(nullptr));
      break;
    case EventKind::Progress:
      out.insert("event", "progress");
      out.insert("chunkLength", core::json::Value(event.chunk_length));
      break;
    case EventKind::Downloaded:
      out.insert("event", "downloaded");
      break;
    case EventKind::Installing:
      out.insert("event", "installing");
      break;
  }
  return out;
}

// The first chunk announces the download with the total known then. A progress event carries the
// bytes gathered since the previous one, not a running total, so a receiver has to add them up.
void ProgressCoalescer::chunk(std::uint64_t length, std::optional<std::uint64_t> total, Clock::time_point now) {
  if (!started_) {
    send_({EventKind::Started, total, 0});
    started_ = true;
  }
  // The sum stops at the largest value instead of wrapping to a small one.
  pending_ = length > std::numeric_limits<std::uint64_t>::max() - pending_ ? std::numeric_limits<std::uint64_t>::max()
                                                                           : pending_ + length;
  // Enough bytes or enough time releases a report; the test for zero keeps an elapsed interval
  // from sending an empty one.
  if (pending_ >= kProgressBytes || (pending_ != 0 && now - last_report_ >= kProgressInterval)) {
    send_({EventKind::Progress, std::nullopt, pending_});
    pending_ = 0;
    last_report_ = now;
  }
}

// Call it once, after the last chunk. Bytes below the reporting threshold go out first, so the
// progress events add up to the whole download before Downloaded and Installing follow.
void ProgressCoalescer::finish(Clock::time_point now) {
  if (!started_) {
    // Without a single chunk the sequence still begins with Started, here with a length of 0.
    send_({EventKind::Started, std::uint64_t{0}, 0});
    started_ = true;
  }
  if (pending_ != 0) {
    send_({EventKind::Progress, std::nullopt, pending_});
    pending_ = 0;
    last_report_ = now;
  }
  send_({EventKind::Downloaded, std::nullopt, 0});
  send_({EventKind::Installing, std::nullopt, 0});
}

std::string_view to_string(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::CheckFailed:
      return "check_failed";
    case ErrorCode::DownloadFailed:
      return "update_download_failed";
    case ErrorCode::SignatureVerificationFailed:
      return "update_signature_verification_failed";
    case ErrorCode::InstallerStartFailed:
      return "installer_start_failed";
  }
  // Reached only by a value outside the enumerators.
  return "check_failed";
}

core::json::Value to_json(const UpdateCommandError& error) {
  core::json::Value out = core::json::Value::ordered_object();
  out.insert("code", std::string(to_string(error.code)));
  out.insert("message", error.message);
  return out;
}

// Failures of reading the body and of the signature get texts of their own; Other leaves the
// switch for the general one. A body failure shares its code with the general case and differs
// only in the advice.
UpdateCommandError update_download_error(const DownloadFailure& failure) {
  switch (failure.kind) {
    case DownloadFailure::Kind::BodyRead:
      return {ErrorCode::DownloadFailed, "update download failed while reading the response body: " + failure.text +
                                             ". Check the network, proxy, or security software and try again"};
    case DownloadFailure::Kind::Signature:
      return {ErrorCode::SignatureVerificationFailed,
              "update signature verification failed: " + failure.text +
                  ". The downloaded package was rejected and was not installed"};
    case DownloadFailure::Kind::Other:
      break;
  }
  return {ErrorCode::DownloadFailed, "update download failed: " + failure.text + ". Check the network and try again"};
}

UpdateCommandError installer_start_error(std::string_view text) {
  return {ErrorCode::InstallerStartFailed, "The operating system could not start the update installer: " +
                                               std::string(text) + ". Close any MCP client using Ostrel and try again"};
}

// Compares the three numbers first, so "1.10.0" is newer than "1.9.0", and looks at the
// pre-release part only when they are equal. If either version cannot be parsed the answer is
// false, which means no update is offered.
bool is_newer_version(std::string_view offered, std::string_view running) {
  struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;
    bool ok = false;
  };
  // Every early return leaves `ok` false. A leading 'v' is dropped.
  auto parse = [](std::string_view v) {
    Version out;
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    // Build metadata goes before the dash is looked for; otherwise "1.2.0+a-b" would seem to have
    // the pre-release "b".
    if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    if (auto dash = v.find('-'); dash != std::string_view::npos) {
      out.pre = std::string(v.substr(dash + 1));
      v = v.substr(0, dash);
    }
    std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
    std::size_t n = 0;
    for (std::size_t i = 0; i <= v.size() && n < 3;) {
      std::size_t end = v.find('.', i);
      if (end == std::string_view::npos) end = v.size();
      // Refuses an empty part, as in "1..2" or an empty version. The loop's `<=` lets it see the
      // one behind a final dot, as in "1.2.".
      if (end == i) return out;
      for (std::size_t k = i; k < end; ++k) {
        if (v[k] < '0' || v[k] > '9') return out;
        *parts[n] = *parts[n] * 10 + static_cast<std::uint64_t>(v[k] - '0');
      }
      ++n;
      i = end + 1;
      if (end == v.size()) break;
    }
    // Fewer than three numbers, as in "1.2", do not make a version.
    out.ok = n == 3;
    return out;
  };
  const Version a = parse(offered), b = parse(running);
  if (!a.ok || !b.ok) return false;
  if (std::tie(a.major, a.minor, a.patch) != std::tie(b.major, b.minor, b.patch))
    return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty();  // a release is above its pre-releases
  return a.pre > b.pre;
}

}  // namespace ostrel::app::update
