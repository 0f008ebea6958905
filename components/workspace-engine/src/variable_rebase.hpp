// A variable list saved from a screen, applied onto the rows as they are now: only what the
// screen changed against the rows it was read from is written, so a row another writer added,
// edited, moved or deleted since keeps that writer's state.
#pragma once

#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/models/workspace.hpp"

namespace ostrel::workspace::variable_rebase {

// Whether two variables hold the same key (trimmed), value, flags and description (normalised);
// ids and sort orders are not compared.
bool same_content(const core::models::WorkspaceVariableInput& a, const core::models::WorkspaceVariableInput& b);

// The whole list to store: `current` (the live rows now, in display order, each with its id)
// with the edits that turn `base` (the rows the screen was read from, in their order, each
// with its id) into `edited` (the screen's list: rows with an id continue a base row, rows
// without one are new). Per row:
//   - left alone on the screen: its current state stays (changed, moved or deleted elsewhere);
//   - edited on the screen: the screen's content, where the row is still live;
//   - removed on the screen: deleted;
//   - added on the screen: new, after the row the screen shows before it;
//   - moved on the screen (outside the longest run kept in base order; of the longest runs,
//     one keeping most rows whose sort order on the screen is still the one in `base`, which
//     is how a screen says it left a row where it was): after the row the screen shows before
//     it;
//   - added elsewhere: kept where it is.
// Rows in the result carry the ids of current rows, new rows none. `moved_rows` (when given)
// gets, for each row of the result, whether it is a row the screen moved.
// Failures: Validation "every row of the base list needs its id" / "duplicate variable id in
// the base list" / "variable {id} is not in the base list"; RowConflict "variables changed
// elsewhere since the list was read: {keys}" (the base keys, in base order) when a row edited
// on the screen was changed or deleted elsewhere, or a row removed on the screen was changed
// elsewhere (one that ends up the same on both sides is no conflict).
core::Result<std::vector<core::models::WorkspaceVariableInput>> rebase(
    const std::vector<core::models::WorkspaceVariableInput>& base,
    const std::vector<core::models::WorkspaceVariableInput>& edited,
    const std::vector<core::models::WorkspaceVariableInput>& current, std::vector<bool>* moved_rows = nullptr);

}  // namespace ostrel::workspace::variable_rebase
