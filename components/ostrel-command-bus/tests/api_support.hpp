// Fixture of the tests of the API collection, folder and request commands: a bus with a
// recording hook over the migrated file of BusTest, and readers of rows, activity and
// mutations.
#pragma once

#include <string>
#include <vector>

#include "ostrel/core/models/api.hpp"
#include "support.hpp"

namespace ostrel::bus::testing {

class ApiCommandTest : public HookedBusTest {
 protected:
  // "<revision>|<sync_status>|<sort_order or ->|<live or deleted>" of one row of an API table.
  std::string state(const std::string& table, const std::string& id);
  // "<workspace>|<target>|<details>" of the latest activity row with the action, or "(none)";
  // rows of one instant in the order they were written.
  std::string activity(const std::string& action);
  // The hook's last mutations as "<type> <operation> <entity> parent=<id or ->  rev=<n>".
  std::vector<std::string> mutations() const;
  // The same form for expectations.
  static std::string mutation_text(std::string_view type, std::string_view operation, std::string_view id,
                                   std::string_view parent, std::int64_t revision);
  // After a reorder of `moved` at the top of collection `c`: one upsert of each at revision 2
  // in their new order, their rows pending at positions 0, 1, ..., and `untouched` as it was.
  void expect_reordered(std::string_view type, const std::string& table, const std::string& c,
                        const std::vector<std::string>& moved, const std::string& untouched);

  std::string collection(const std::string& name, const std::string& workspace_id = {});
  std::string folder(const std::string& collection_id, std::optional<std::string> parent, const std::string& name);
  std::string request(const std::string& collection_id, std::optional<std::string> parent, const std::string& name);
  core::models::ApiRequestInput input(std::optional<std::string> collection_id, std::optional<std::string> parent,
                                      std::optional<std::string> name);
};

// The error's code and text, or "ok".
template <class T>
std::string failure(const Result<T>& r) {
  if (r) return "ok";
  return std::string(r.error().code()) + ": " + r.error().text();
}

}  // namespace ostrel::bus::testing
