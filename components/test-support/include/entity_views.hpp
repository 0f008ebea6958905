// Every field of an entity through every view its lines name: each field of the sent struct
// in turn is changed, sent (saved, or applied as an external change) and read back from each
// view, and each field whose line names the view holds there what was sent. The fields come
// from the walks of the lines (OSTREL_ENTITY_WALK sent_view, view, Name: a line is tagged when
// it also names the view), so a field added to the entity is sent through its views without a
// word in the test, and a line that drops a view fails: its member is no longer among those the
// test names as left out of that view.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "ostrel/core/entity_columns.hpp"
#include "synced_fields.hpp"

namespace ostrel::testing {

// The members of a walk's lines that do not name its tag.
template <class Walk>
std::set<std::string> untagged() {
  std::set<std::string> out;
  Walk::each([&](const core::entity::Column& c) {
    if (!c.tagged) out.insert(c.name);
  });
  return out;
}

// Every tagged field of `Walk` holds in `got` what it holds in `sent`.
template <class Walk, class S>
void expect_tagged_fields_equal(const S& sent, const S& got, const std::string& view) {
  Walk::each(
      [&](const core::entity::Column& c, const auto& a, const auto& b) {
        if (c.tagged) {
          EXPECT_EQ(a, b) << c.name << " does not reach the " << view;
        }
      },
      sent, got);
}

// A view the sent struct must reach. `Walk` walks the sent struct's lines, tagged where the
// line names the view too; `left_out`, where every field but a known few must reach the view
// (the reply), are the members of the lines that do not (the record's id, a value converted
// by hand, which the test compares itself); `read(key)`, or `read(key, sent)`, gives what the
// view holds of the record sent under `key`.
template <class W, class Read>
struct View {
  using Walk = W;
  std::string name;
  std::optional<std::set<std::string>> left_out;
  Read read;
};

template <class Walk, class Read>
View<Walk, std::decay_t<Read>> view(std::string name, std::set<std::string> left_out, Read&& read) {
  return {std::move(name), std::move(left_out), std::forward<Read>(read)};
}

// A view only some fields reach, each whose line names it (the bundle's local fields).
template <class Walk, class Read>
View<Walk, std::decay_t<Read>> view(std::string name, Read&& read) {
  return {std::move(name), std::nullopt, std::forward<Read>(read)};
}

// What a read gave, or (a failure with its message) an empty value.
template <class Result>
auto read_or_empty(const Result& result) {
  using T = std::decay_t<decltype(*result)>;
  EXPECT_TRUE(result) << result.error().message();
  return result ? T(*result) : T{};
}

// The item of a list read whose id is `id`, or (a failure) an empty one.
template <class Result>
auto listed_with_id(const Result& listed, const std::string& id) {
  using T = std::decay_t<decltype((*listed)[0])>;
  EXPECT_TRUE(listed) << listed.error().message();
  if (listed) {
    for (const auto& item : *listed)
      if (item.id == id) return T(item);
  }
  ADD_FAILURE() << "the list does not hold " << id;
  return T{};
}

// The cases made from `base`: one a field, that field changed.
template <class S>
struct FieldCases {
  S base;
  // The changed text of a member that takes only some texts (each differs from the base's).
  std::map<std::string, std::string> alternatives = {};
  // Members that take one value here (the workspace, a kind): the other tests change them.
  std::set<std::string> not_changed = {};
  // Gives the record of case `i` what must be its own (an id, a name), before the change.
  std::function<void(S&, std::size_t)> fresh = {};
};

// A view with `left_out` names every field of the sent struct's lines but those.
template <class V>
void expect_left_out(const V& v) {
  if (!v.left_out) return;
  EXPECT_EQ(untagged<typename V::Walk>(), *v.left_out)
      << "a field of the sent record that is not in the " << v.name << " never reaches it";
}

// For each field of the first view's walk in turn: the base with that field changed is sent by
// `send(sent)`, which returns the key its views are read by, and each view is read back
// (`back(view_value, s)` copies it into a struct of the sent type, as the entity's
// OSTREL_ENTITY_COPY to the sent view does; a view of the sent type is taken as it is) and
// holds what was sent in every field its line names. The views' lines are checked first: each
// with a `left_out` leaves out only those.
template <class S, class Send, class Back, class First, class... Rest>
void expect_each_field_reaches_its_views(FieldCases<S> cases, Send&& send, Back&& back, const First& first,
                                         const Rest&... rest) {
  expect_left_out(first);
  (expect_left_out(rest), ...);
  using Driver = typename First::Walk;
  const std::size_t n = field_count<Driver>();
  ASSERT_GT(n, 0u);
  const auto same_lines = [&](const auto& v) {
    EXPECT_EQ(field_count<typename std::decay_t<decltype(v)>::Walk>(), n) << v.name << ": a walk of other lines";
  };
  (same_lines(rest), ...);
  const auto parts = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (cases.fresh) cases.fresh(cases.base, i);
    std::string member;
    const S sent = with_one_changed<Driver>(cases.base, i, cases.alternatives, member);
    if (cases.not_changed.contains(member)) continue;
    SCOPED_TRACE("changed " + member);
    const int before = parts();
    const auto key = send(sent);
    if (parts() != before) continue;  // the send failed: its views hold nothing to compare
    const auto reaches = [&](const auto& v) {
      using V = std::decay_t<decltype(v)>;
      const auto held = [&] {
        if constexpr (std::is_invocable_v<const decltype(v.read)&, decltype(key), const S&>) {
          return v.read(key, sent);
        } else {
          return v.read(key);
        }
      }();
      S got{};
      if constexpr (std::is_same_v<std::decay_t<decltype(held)>, S>) {
        got = held;
      } else {
        back(held, got);
      }
      expect_tagged_fields_equal<typename V::Walk>(sent, got, v.name);
    };
    reaches(first);
    (reaches(rest), ...);
  }
}

}  // namespace ostrel::testing
