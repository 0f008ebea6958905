// Incoming pages applied by an engine in a test: each in its own transaction, with the
// command result's mutations checked against the report's.
#pragma once

#include <gtest/gtest.h>

#include <optional>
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

// A delete of the entity at `deleted_at`, under `parent` where the entity has one.
inline core::domain::ExternalDelete external_delete(core::domain::DomainEntityType type,
                                                    const std::string& workspace_id, const std::string& id,
                                                    const std::string& deleted_at,
                                                    std::optional<std::string> parent = std::nullopt) {
  core::domain::ExternalDelete d;
  d.key = core::domain::DomainEntityKey::make(type, workspace_id, id);
  d.key.parent_entity_id = std::move(parent);
  d.deleted_at = deleted_at;
  return d;
}

}  // namespace ostrel::testing
