/*
 * Tests parsing, normalizing and formatting of RFC 3339 times, and the day arithmetic below them.
 * Fixed tables pin the accepted forms and the output text, while round trips check that formatting
 * and parsing, and dates and day numbers, undo each other. The last test writes a generated corpus
 * to a temporary directory, has a Python script answer it line by line, and compares those answers
 * with parse_rfc3339.
 */
#include "ostrel/core/time.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel::core::time {
namespace {

TEST(Time, NormalizeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Output is in UTC, so the offset is subtracted: 23:00 at -23:59 becomes 22:59 on the next day.
  // Fractions come out with 0, 3, 6 or 9 digits, whichever is the fewest that loses nothing, so
  // .12 becomes .120 and .1234 becomes .123400. Range limits apply after the shift to UTC, which
  // is why a valid local time near year 0 or 9999 can be rejected.
  const std::vector<Case> cases = {
      {"2026-01-02T05:04:05.500+02:00", "2026-01-02T03:04:05.500+00:00"},
      {"  2026-03-01T00:00:00Z \n", "2026-03-01T00:00:00+00:00"},
      {"\xE3\x80\x80"
       "2026-03-01T00:00:00Z"
       "\xC2\xA0",
       "2026-03-01T00:00:00+00:00"},  // Unicode blanks
      {"2026-03-01T00:00:00.000Z", "2026-03-01T00:00:00+00:00"},
      {"2026-03-01T00:00:00.123456789Z", "2026-03-01T00:00:00.123456789+00:00"},
      {"2026-03-01T00:00:00.12Z", "2026-03-01T00:00:00.120+00:00"},
      {"2026-03-01T00:00:00.1234Z", "2026-03-01T00:00:00.123400+00:00"},
      {"2026-03-01T00:00:00.000001Z", "2026-03-01T00:00:00.000001+00:00"},
      {"2026-03-01T00:00:00.0000001Z", "2026-03-01T00:00:00.000000100+00:00"},
      {"2026-03-01T00:00:00.1234567891Z", "2026-03-01T00:00:00.123456789+00:00"},  // beyond 9 digits: cut
      {"2026-03-01T00:00:00.9999999999Z", "2026-03-01T00:00:00.999999999+00:00"},
      {"2026-03-01t00:00:00z", "2026-03-01T00:00:00+00:00"},
      {"2026-03-01 00:00:00+00:00", "2026-03-01T00:00:00+00:00"},
      {"2026-03-01T00:00:00-00:00", "2026-03-01T00:00:00+00:00"},
      {"2026-03-01T00:30:00+01:00", "2026-02-28T23:30:00+00:00"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00+00:00"},
      {"2025-12-31T23:00:00-23:59", "2026-01-01T22:59:00+00:00"},
      {"2026-01-01T00:00:00+23:59", "2025-12-31T00:01:00+00:00"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00+00:00"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00+00:00"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999+00:00"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00"},  // leap second: next second
      {"2016-12-31T18:59:60.5-05:00", "2017-01-01T00:00:00.500+00:00"},
      // Rejected.
      {"2016-12-31T12:00:60Z", std::nullopt},  // ":60" away from the end of a UTC day
      {"2026-03-01T00:00:00", std::nullopt},  // no offset
      {"2026-03-01", std::nullopt},
      {"2026-03-01T00:00Z", std::nullopt},
      {"2026-03-01T00:00:00.Z", std::nullopt},
      {"2026-03-01T00:00:00+0000", std::nullopt},
      {"2026-03-01T00:00:00+00", std::nullopt},
      {"2026-03-01T00:00:00+24:00", std::nullopt},
      {"2026-03-01T00:00:00+01:60", std::nullopt},
      {"2026-03-01T00:00:00UTC", std::nullopt},
      {"2026-03-01T00:00:00Zx", std::nullopt},
      {"2026-03-01X00:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T23:60:00Z", std::nullopt},
      {"2026-03-01T23:59:61Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-01-00T00:00:00Z", std::nullopt},
      {"26-03-01T00:00:00Z", std::nullopt},
      {"+2026-03-01T00:00:00Z", std::nullopt},
      {"20260301T000000Z", std::nullopt},
      {"2026-3-01T00:00:00Z", std::nullopt},
      {"2026-03-01T0:00:00Z", std::nullopt},
      {"２０２６-03-01T00:00:00Z", std::nullopt},  // full-width digits
      {"2026-03-01T00:00:00 Z", std::nullopt},
      {"9999-12-31T23:59:59-00:01", std::nullopt},  // year 10000 in UTC
      {"0000-01-01T00:00:00+00:01", std::nullopt},  // before year 0 in UTC
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_rfc3339_utc(c.in), c.out);
  }
}

// Blanks that normalize_rfc3339_utc accepts around a time must fail here, so the trimming belongs
// to the normalizer and not to the parser.
TEST(Time, ParserIsStrictAboutSurroundingBlanks) {
  EXPECT_TRUE(parse_rfc3339("2026-03-01T00:00:00Z").has_value());
  EXPECT_FALSE(parse_rfc3339(" 2026-03-01T00:00:00Z").has_value());
  EXPECT_FALSE(parse_rfc3339("2026-03-01T00:00:00Z ").has_value());
}

TEST(Time, FormatPicksFewestFractionDigits) {
  struct Case {
    Instant in;
    std::string out;
  };
  // An Instant holds seconds since 1970 plus nanoseconds that count forward, also before the
  // epoch: {-1, 999'000'000} is -1 s + 0.999 s, one millisecond before midnight.
  const std::vector<Case> cases = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{0, 120'000'000}, "1970-01-01T00:00:00.120+00:00"},
      {{0, 123'456'789}, "1970-01-01T00:00:00.123456789+00:00"},
      {{0, 1'000}, "1970-01-01T00:00:00.000001+00:00"},
      {{0, 1}, "1970-01-01T00:00:00.000000001+00:00"},
      {{-1, 999'000'000}, "1969-12-31T23:59:59.999+00:00"},
      {{1'767'323'045, 500'000'000}, "2026-01-02T03:04:05.500+00:00"},
      {{951'782'400, 0}, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.in), c.out);

  // The time_point overload must agree with the Instant one: 1'767'323'045'500 ms splits into
  // 1'767'323'045 s and 500'000'000 ns, the same moment as in the table.
  auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'323'045'500));
  EXPECT_EQ(format_rfc3339_utc(tp), "2026-01-02T03:04:05.500+00:00");
}

TEST(Time, NowRoundTrips) {
  std::string text = now_rfc3339();
  auto parsed = parse_rfc3339(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(format_rfc3339_utc(*parsed), text);
  EXPECT_TRUE(text.ends_with("+00:00"));
  auto sys = parsed->to_sys_time();
  ASSERT_TRUE(sys.has_value());
  // The minute of slack covers the time that passes between the two clock readings.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *sys), std::chrono::minutes(1));
}

TEST(Time, CivilDaysRoundTrip) {
  // The range runs from before year 0 to past year 9999, wider than the text format allows. The
  // step of 997 is prime and divides no month, year or leap cycle length, so the samples fall on
  // changing dates.
  for (std::int64_t days = -800'000; days <= 3'000'000; days += 997) {
    CivilDate d = civil_from_days(days);
    ASSERT_EQ(days_from_civil(d.year, d.month, d.day), days);
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // The day after the leap day: 951'782'400 s in the format table is 2000-02-29, and divided by
  // 86'400 gives day 11'016.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
}

// Cross-checks calendar and offset arithmetic with Python's datetime on a random corpus of
// RFC 3339 shaped texts, some with out-of-range fields. Python decides validity of the
// fields and the UTC instant; fraction digits are limited to six (Python's precision).
TEST(Time, AgreesWithPythonDatetime) {
  // The constant seed gives the same corpus on each run with a given standard library, so a
  // mismatch can be reproduced.
  std::mt19937_64 rng(20260102);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<std::string> corpus;
  for (int i = 0; i < 4000; ++i) {
    // An offset moves a time by less than a day, so years 1 to 9998 stay within 0 to 9999 in UTC
    // and never meet the parser's range limits.
    int year = pick(0, 9) == 0 ? pick(1, 9998) : pick(1890, 2100);
    int month = pick(0, 20) == 0 ? pick(0, 13) : pick(1, 12);
    // One draw in six takes 28 to 32, to hit month ends and leap days; a few of the rest take the
    // invalid day 0.
    int day = pick(0, 5) == 0 ? pick(28, 32) : pick(0, 30) == 0 ? 0 : pick(1, 28);
    int hour = pick(0, 30) == 0 ? 24 : pick(0, 23);
    int minute = pick(0, 30) == 0 ? 60 : pick(0, 59);
    // The odd value is 61, not 60, because the parser accepts :60 at the end of a UTC day while
    // datetime has no leap seconds.
    int second = pick(0, 30) == 0 ? 61 : pick(0, 59);
    std::string s = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", year, month, day, pick(0, 1) ? 'T' : ' ', hour,
                                minute, second);
    int digits = pick(0, 6);
    // With zero digits the dot is left out too, since a bare dot is invalid.
    if (digits > 0) {
      s += '.';
      for (int d = 0; d < digits; ++d) s += static_cast<char>('0' + pick(0, 9));
    }
    switch (pick(0, 3)) {
      case 0:
        s += 'Z';
        break;
      default: {
        int oh = pick(0, 25) == 0 ? 24 : pick(0, 23);
        // Mostly 00 or 30, with any minute from 0 to 59 in about a quarter of the offsets.
        int om = pick(0, 3) == 0 ? pick(0, 59) : pick(0, 1) * 30;
        s += fmt::format("{}{:02}:{:02}", pick(0, 1) ? '+' : '-', oh, om);
      }
    }
    corpus.push_back(std::move(s));
  }

  // The process id keeps parallel runs apart; rng() alone would repeat because of the fixed seed.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("ostrel-time-{}-{}", ::getpid(), rng());
  std::filesystem::create_directories(dir);
  const auto script = dir / "oracle.py";
  const auto input = dir / "corpus.txt";
  const auto output = dir / "answers.txt";
  {
    // Both streams end with this block, which flushes and closes the files before Python reads
    // them.
    std::ofstream py(script);
    // Prints one line per input, either "seconds microseconds" or "-" for a rejected text. A
    // negative timedelta keeps its seconds and microseconds positive, as Instant does: half a
    // second before the epoch is -1 day, 86399 s and 500000 µs, which prints as "-1 500000".
    py << R"(import sys, datetime
epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
out = []
for line in open(sys.argv[1]):
    s = line.rstrip('\n')
    try:
        d = datetime.datetime.fromisoformat(s.replace('Z', '+00:00'))
        delta = d - epoch
        out.append('%d %d' % (delta.days * 86400 + delta.seconds, delta.microseconds))
    except (ValueError, OverflowError):
        out.append('-')
open(sys.argv[2], 'w').write('\n'.join(out) + '\n')
)";
    std::ofstream in(input);
    for (const auto& s : corpus) in << s << '\n';
  }
  std::string cmd = fmt::format("python3 '{}' '{}' '{}'", script.string(), input.string(), output.string());
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, so the exit code must be unpacked first. 127 is the shell's
  // code for a command not found. The directory is removed before GTEST_SKIP, which returns from
  // the test.
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 127) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "python3 not available";
  }
  ASSERT_EQ(rc, 0);

  std::ifstream answers(output);
  std::string line;
  std::size_t index = 0, accepted = 0;
  while (std::getline(answers, line)) {
    // Answers are matched to inputs by position alone, so a surplus line must stop the loop before
    // corpus is indexed past its end.
    ASSERT_LT(index, corpus.size());
    const std::string& s = corpus[index++];
    auto ours = parse_rfc3339(s);
    if (line == "-") {
      EXPECT_FALSE(ours.has_value()) << s;
      continue;
    }
    std::istringstream fields(line);
    std::int64_t secs = 0;
    std::uint32_t micros = 0;
    fields >> secs >> micros;
    ASSERT_TRUE(ours.has_value()) << s;
    EXPECT_EQ(ours->seconds, secs) << s;
    // At most 999'999 * 1000, which fits in 32 bits.
    EXPECT_EQ(ours->nanos, micros * 1000) << s;
    ++accepted;
  }
  // Catches an answer file that ends early, which the loop by itself would not notice.
  EXPECT_EQ(index, corpus.size());
  // Guards against an empty success in which both sides reject nearly everything.
  EXPECT_GT(accepted, corpus.size() / 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::core::time
