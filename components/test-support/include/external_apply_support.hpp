// Incoming pages applied by an engine in a test: each in its own transaction, with the
// command result's mutations checked against the report's.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"

namespace ostrel::testing {

// Runs apply_on(tx) in an immediate transaction of db, committed when the page succeeds;
// apply_on returns the engine's command result holding the report.
template <class Db, class ApplyOn>
core::Result<core::domain::ExternalApplyReport> apply_page(Db& db, ApplyOn&& apply_on) {
  OSTREL_TRY_ASSIGN(auto tx, db.begin_immediate());
  OSTREL_TRY_ASSIGN(auto result, std::forward<ApplyOn>(apply_on)(*tx));
  EXPECT_EQ(result.mutations, result.value.mutations);
  OSTREL_TRY(tx.commit());
  return std::move(result.value);
}

// The report of a page expected to apply; an empty report (and a failure) otherwise.
inline core::domain::ExternalApplyReport applied(core::Result<core::domain::ExternalApplyReport> report) {
  EXPECT_TRUE(report) << report.error().message();
  return report ? std::move(*report) : core::domain::ExternalApplyReport{};
}

}  // namespace ostrel::testing
