// The reads of the records a change names, by id, that the page's lists follow other writers
// with: the live records of the workspace among the ids, as the whole list gives them and in its
// order; an unknown id, another workspace's, another kind's or a deleted one's is left out.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"

namespace ostrel::desktop::testing {
namespace {

using core::json::Value;

class ListsOfTest : public CommandsTest {};

Value id_array(const std::vector<std::string>& ids) {
  Value out = Value::array();
  for (const auto& id : ids) out.push_back(Value(id));
  return out;
}

TEST_F(ListsOfTest, TheRecordsNamedComeAsTheListGivesThem) {
  const std::string ws = active_workspace();
  auto made = call("workspace_create", R"({"name":"Other"})");
  ASSERT_TRUE(made.ok) << made.text();
  const std::string other = made["id"].as_string();
  const std::string lite = (data.scratch() / "lists-of.sqlite").string();

  struct Kind {
    std::string name;
    std::string list, of, ids_key;
    // Creates a record named `name` in the workspace; answers its id.
    std::function<std::string(const std::string& workspace, const std::string& name)> create;
    std::string remove;  // the delete command, its arguments {"workspaceId", <id_key>}
    std::string id_key;
    std::string table;  // the table whose updated_at orders the list
  };
  const auto id_of = [](const Answer& a) { return a.ok ? a["id"].as_string() : std::string(); };
  const std::vector<Kind> kinds = {
      {"database connections", "database_connections_list", "database_connections_of", "connectionIds",
       [&](const std::string& w, const std::string& name) {
         return id_of(call("database_connection_save",
                           fmt::format(R"({{"input":{{"workspaceId":"{}","name":"{}","driver":"sqlite",)"
                                       R"("sqlitePath":"{}"}},"secret":null}})",
                                       w, name, lite)));
       },
       "database_connection_delete", "connectionId", "connections"},
      {"SSH connections", "ssh_connections_list", "ssh_connections_of", "connectionIds",
       [&](const std::string& w, const std::string& name) {
         return id_of(call("ssh_connection_save",
                           fmt::format(R"({{"input":{{"workspaceId":"{}","name":"{}","host":"127.0.0.1","port":22,)"
                                       R"("username":"u","authKind":"none"}}}})",
                                       w, name)));
       },
       "ssh_connection_delete", "connectionId", "connections"},
  };
  // A record of each kind, to be left out by the others.
  std::vector<std::string> each_kind;
  for (const auto& k : kinds) each_kind.push_back(k.create(ws, "Of another kind"));

  for (std::size_t at = 0; at < kinds.size(); ++at) {
    const Kind& k = kinds[at];
    SCOPED_TRACE(k.name);
    std::vector<std::string> ids;
    for (const char* name : {"One", "Two", "Three", "Four"}) ids.push_back(k.create(ws, name));
    const std::string elsewhere = k.create(other, "Elsewhere");
    for (const auto& id : ids) ASSERT_FALSE(id.empty());
    ASSERT_FALSE(elsewhere.empty());
    // The list's order is not the order made: the first made is changed last.
    const std::vector<std::string> stamps = {"2026-03-04T00:00:00.000Z", "2026-01-02T00:00:00.000Z",
                                             "2026-02-03T00:00:00.000Z", "2026-01-01T00:00:00.000Z"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(
          file->execute(fmt::format("UPDATE {} SET updated_at = '{}' WHERE id = '{}'", k.table, stamps[i], ids[i]))
              .has_value());
    }
    auto gone = call(k.remove, fmt::format(R"({{"workspaceId":"{}","{}":"{}"}})", ws, k.id_key, ids[3]));
    ASSERT_TRUE(gone.ok) << gone.text();

    const auto of = [&](const std::string& workspace, const std::vector<std::string>& named) {
      Value args = Value::object();
      args.insert("workspaceId", workspace);
      args.insert(k.ids_key, id_array(named));
      return call_with(k.of, std::move(args));
    };
    // Ids named twice, unknown, deleted, of another workspace and of the other kinds, in no order.
    std::vector<std::string> named = {ids[2], "missing", ids[0], elsewhere, ids[3], ids[0], ids[1]};
    for (std::size_t i = 0; i < each_kind.size(); ++i) {
      if (i != at) named.push_back(each_kind[i]);
    }
    auto answer = of(ws, named);
    ASSERT_TRUE(answer.ok) << answer.text();
    // The whole list, but for the record of this kind made first.
    auto listed = call(k.list, fmt::format(R"({{"workspaceId":"{}"}})", ws));
    ASSERT_TRUE(listed.ok) << listed.text();
    Value expected = Value::array();
    std::vector<std::string> order;
    for (const auto& r : listed.value.as_array()) {
      const std::string id = r.find("id")->as_string();
      if (id == ids[0] || id == ids[1] || id == ids[2]) {
        expected.push_back(r);
        order.push_back(id);
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{ids[0], ids[2], ids[1]})) << "the list, latest change first";
    EXPECT_EQ(answer.text(), core::json::to_string(expected));

    EXPECT_EQ(of(ws, {}).text(), "[]");
    EXPECT_EQ(of(other, {ids[0], ids[1]}).text(), "[]") << "another workspace's ids";
    auto theirs = of(other, {elsewhere, ids[2]});
    ASSERT_EQ(theirs.value.as_array().size(), 1u) << theirs.text();
    EXPECT_EQ(theirs.value.as_array()[0].find("id")->as_string(), elsewhere);
    auto blank = of("  ", {ids[0]});
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank["code"].as_string(), "VALIDATION_ERROR") << blank.text();
  }
}

}  // namespace
}  // namespace ostrel::desktop::testing
