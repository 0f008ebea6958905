#include "api_support.hpp"
#include "ostrel/bus/api_commands.hpp"

#include <fmt/format.h>

namespace ostrel::bus::testing {

std::string ApiCommandTest::state(const std::string& table, const std::string& id) {
  const std::string sort = table == "api_collections" ? "'-'" : "sort_order";
  return text(fmt::format("SELECT revision || '|' || sync_status || '|' || {} || '|' || "
                          "CASE WHEN deleted_at IS NULL THEN 'live' ELSE 'deleted' END FROM {} WHERE id = ?1",
                          sort, table),
              {Param(id)})
      .value_or("(missing)");
}

void ApiCommandTest::expect_reordered(std::string_view type, const std::string& table, const std::string& c,
                                      const std::vector<std::string>& moved, const std::string& untouched) {
  std::vector<std::string> upserts;
  for (const auto& id : moved) upserts.push_back(mutation_text(type, "Upsert", id, c, 2));
  EXPECT_EQ(mutations(), upserts);
  for (std::size_t i = 0; i < moved.size(); ++i) {
    EXPECT_EQ(state(table, moved[i]), "2|pending|" + std::to_string(i) + "|live") << moved[i];
  }
  EXPECT_EQ(state(table, untouched), "1|local|0|live");
}

std::string ApiCommandTest::activity(const std::string& action) {
  return text("SELECT COALESCE(workspace_id, '-') || '|' || COALESCE(target, '-') || '|' || details_json FROM "
              "activity_events WHERE action = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1",
              {Param(action)})
      .value_or("(none)");
}

namespace {

std::string_view type_name(DomainEntityType t) {
  switch (t) {
    case DomainEntityType::ApiCollection:
      return "ApiCollection";
    case DomainEntityType::ApiFolder:
      return "ApiFolder";
    case DomainEntityType::ApiRequest:
      return "ApiRequest";
    default:
      return "Other";
  }
}

}  // namespace

std::vector<std::string> ApiCommandTest::mutations() const {
  std::vector<std::string> out;
  for (const auto& m : hook->last_mutations()) {
    EXPECT_EQ(m.origin, CommandOrigin::Local);
    out.push_back(mutation_text(type_name(m.key.entity_type),
                                m.operation == DomainOperation::Upsert ? "Upsert" : "Delete", m.key.entity_id,
                                m.key.parent_entity_id.value_or("-"), m.revision));
  }
  return out;
}

std::string ApiCommandTest::mutation_text(std::string_view type, std::string_view operation, std::string_view id,
                                          std::string_view parent, std::int64_t revision) {
  return fmt::format("{} {} {} parent={} rev={}", type, operation, id, parent, revision);
}

std::string ApiCommandTest::collection(const std::string& name, const std::string& workspace_id) {
  auto c = bus::ApiCommands(*b).api_collection_create(workspace_id.empty() ? main_id : workspace_id, name);
  if (!c) throw std::runtime_error(c.error().message());
  return c->id;
}

std::string ApiCommandTest::folder(const std::string& collection_id, std::optional<std::string> parent,
                                   const std::string& name) {
  std::optional<std::string_view> p;
  if (parent) p = *parent;
  auto f = bus::ApiCommands(*b).api_collection_folder_create(main_id, collection_id, p, name);
  if (!f) throw std::runtime_error(f.error().message());
  return f->id;
}

core::models::ApiRequestInput ApiCommandTest::input(std::optional<std::string> collection_id,
                                                    std::optional<std::string> parent,
                                                    std::optional<std::string> name) {
  core::models::ApiRequestInput in;
  in.workspace_id = main_id;
  in.collection_id = std::move(collection_id);
  in.parent_folder_id = std::move(parent);
  in.name = std::move(name);
  in.method = "GET";
  in.url = "https://example.test/items";
  in.body_kind = "json";
  return in;
}

std::string ApiCommandTest::request(const std::string& collection_id, std::optional<std::string> parent,
                                    const std::string& name) {
  auto r = bus::ApiCommands(*b).save_api_request(input(collection_id, std::move(parent), name));
  if (!r) throw std::runtime_error(r.error().message());
  return r->id;
}

}  // namespace ostrel::bus::testing
