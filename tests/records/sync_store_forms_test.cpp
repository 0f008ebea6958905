// The cloud sync store's row records (and the rows of the records a conflict would discard), the status and diagnostics
// views, and the wire records of the sync protocol (what a device sends and how it reads the server's replies), rich
// and sparse, with their readers' answers, compared with golden files.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "golden.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/sync/records.hpp"
#include "ostrel/sync/views.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::records_golden {
namespace {

using core::sqlite::Param;
using core::sqlite::Row;
using json::Value;
namespace sync = ostrel::sync;

// ---------------------------------------------------------------- rows

template <class T>
std::string row_text(const T& t) {
  // Chosen at compile time: a record with a JSON writer is shown in full, one without it just as
  // "read", which tells no more than that the reader took the row.
  if constexpr (requires { sync::to_json(t); }) {
    return json::to_string(sync::to_json(t));
  } else {
    return "read";
  }
}

// A row reader on a full row, then on the row with each column left out, set to NULL and set
// to a value of another storage type (a blob, or a text for an integer column), and with every
// column of another type (the first field read is the one named). `expected` is the record
// the full row reads as.
template <class T>
void row_sections(GoldenText& g, std::string_view name, const std::vector<std::pair<std::string, Param>>& columns,
                  const T& expected) {
  // Makes three sections for each column and three for the row as a whole. DeadLetterView has 5
  // columns, so it gets 5 * 3 + 3 = 18 sections.
  const std::string n(name);
  // Builds a row from the columns and reads it as T. The text goes into the golden file; the
  // record is there for the comparison with `expected` and is empty when the reader fails.
  auto read = [](const std::vector<std::pair<std::string, Param>>& cols) -> std::pair<std::string, std::optional<T>> {
    Row row;
    for (const auto& [c, p] : cols) row.push(c, p);
    auto r = T::from_row(row);
    if (!r) return {"error: " + r.error().message(), std::nullopt};
    // The members of a braced list are evaluated from left to right, so the text is made before
    // the record is moved away.
    return {row_text(*r), std::move(*r)};
  };
  // A text becomes a blob and anything else becomes the text "x". For example, an integer 3 turns
  // into "x" and the text "op-1" into a blob.
  auto other_type = [](const Param& p) { return p.kind == Param::Kind::Text ? Param::blob("x") : Param("x"); };
  auto [text, record] = read(columns);
  g.add(n + " row", text);
  // Must come before the dereference below. A failure leaves this helper, and the calling test
  // goes on with the next record.
  ASSERT_TRUE(record) << text;
  // Compares the fields themselves, which matters most for the records that row_text shows as
  // "read": a swap of two fields would not be seen in their golden text.
  EXPECT_EQ(*record, expected) << n;
  auto all_other = columns;
  for (auto& [c, p] : all_other) p = other_type(p);
  g.add(n + " row every column of another type", read(all_other).first);
  // Each variant starts from a fresh copy of the full row, so a section shows the effect of one
  // change to one column. The golden text then tells which columns are required and which may be
  // missing or NULL.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i].first;
    auto without = columns;
    // Iterator offsets are signed, hence the cast of the index.
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
    g.add(n + " row without " + c, read(without).first);
    auto null = columns;
    // A column that is there but NULL is a different case from one the query did not return, and a
    // reader may answer them differently.
    null[i].second = Param(nullptr);
    g.add(n + " row " + c + " null", read(null).first);
    auto other = columns;
    other[i].second = other_type(columns[i].second);
    g.add(n + " row " + c + " other type", read(other).first);
  }
  auto extra = columns;
  // The unknown column goes in front and moves the others by one place, so a reader that went by
  // position instead of by name would be found out.
  extra.emplace(extra.begin(), "zz_unknown", Param("x"));
  g.add(n + " row with an unknown column", read(extra).first);
}

// The four integers differ (3, 1, 7 and 2), so a reader that mixed up two of them would not match
// the expected record. deleted_at is filled although the operation is an upsert, since the row is
// meant to leave no column empty.
const std::vector<std::pair<std::string, Param>> kOutboxRow = {
    {"account_id", Param("acc-1")},
    {"operation_id", Param("op-1")},
    {"local_workspace_id", Param("w-1")},
    {"cloud_workspace_id", Param("cw-1")},
    {"entity_type", Param("apiRequest")},
    {"entity_id", Param("r-1")},
    {"parent_entity_id", Param("col-1")},
    {"operation", Param("upsert")},
    {"base_version", Param(std::int64_t{3})},
    {"payload_schema_version", Param(std::int64_t{1})},
    {"canonical_payload_json", Param(R"({"name":"Create"})")},
    {"deleted_at", Param("2024-05-03T10:00:00Z")},
    {"content_revision", Param(std::int64_t{7})},
    {"status", Param("pending")},
    {"attempt_count", Param(std::int64_t{2})},
    {"last_error", Param("push_failed")},
};
// These columns are all texts, so each "other type" section of this record tries a blob.
const std::vector<std::pair<std::string, Param>> kDeadLetterRow = {
    {"operation_id", Param("op-2")},
    {"entity_type", Param("sshTask")},
    {"entity_id", Param("t-1")},
    {"entity_name", Param("Deploy")},
    {"error_code", Param("cloud_sync_permanent_failure")},
};
// sync_enabled is stored as an integer, and its 1 is expected to read as true. The cursors (42 and
// 40) and the counts (12 and 11) differ so that neither pair can be swapped unnoticed.
const std::vector<std::pair<std::string, Param>> kBindingRow = {
    {"account_id", Param("acc-1")},
    {"local_workspace_id", Param("w-1")},
    {"cloud_workspace_id", Param("cw-1")},
    {"last_pulled_cursor", Param(std::int64_t{42})},
    {"sync_enabled", Param(std::int64_t{1})},
    {"state", Param("active")},
    {"initial_cursor", Param(std::int64_t{40})},
    {"initial_total", Param(std::int64_t{12})},
    {"initial_confirmed", Param(std::int64_t{11})},
    {"initialization_checkpoint", Param("page-2")},
    {"generation", Param(std::int64_t{5})},
    {"last_success_at", Param("2024-05-02T10:00:00Z")},
    {"last_error", Param("pull_cursor_gap")},
    {"consecutive_failure_count", Param(std::int64_t{1})},
};
// Some column names carry the prefix conflict_ and others, such as server_version, do not. The
// reader looks for exactly these names, so they have to match what the store's query returns.
const std::vector<std::pair<std::string, Param>> kConflictRow = {
    {"account_id", Param("acc-1")},
    {"cloud_workspace_id", Param("cw-1")},
    {"entity_type", Param("workspaceVariable")},
    {"entity_id", Param("v-1")},
    {"server_version", Param(std::int64_t{9})},
    {"conflict_payload_schema_version", Param(std::int64_t{1})},
    {"conflict_remote_payload_json", Param(R"({"key":"token"})")},
    {"conflict_remote_operation", Param("upsert")},
    {"conflict_parent_entity_id", Param("w-1")},
    {"conflict_deleted_at", Param("2024-05-03T10:00:00Z")},
    {"conflict_operation_id", Param("op-3")},
};
// The parent is a collection here because the entity is a folder. As in the outbox row, an upsert
// and a deletion time stand together to fill each column.
const std::vector<std::pair<std::string, Param>> kRemoteEntityRow = {
    {"account_id", Param("acc-1")},
    {"cloud_workspace_id", Param("cw-1")},
    {"entity_type", Param("apiFolder")},
    {"entity_id", Param("f-1")},
    {"parent_entity_id", Param("col-1")},
    {"server_version", Param(std::int64_t{4})},
    {"payload_schema_version", Param(std::int64_t{1})},
    {"operation", Param("upsert")},
    {"canonical_payload_json", Param(R"({"name":"Admin"})")},
    {"deleted_at", Param("2024-05-03T10:00:00Z")},
    {"operation_id", Param("op-4")},
    {"compatibility_state", Param("supported")},
};
// operation_index is 0 on purpose: a first position is a real value and must not be taken for a
// missing one, which the section with NULL shows for comparison.
const std::vector<std::pair<std::string, Param>> kDiagnosticRow = {
    {"source", Param("remote")},
    {"category", Param("permanent")},
    {"error_code", Param("push_rejected")},
    {"request_id", Param("req-1")},
    {"http_status", Param(std::int64_t{422})},
    {"phase", Param("push")},
    {"operation_id", Param("op-5")},
    {"operation_index", Param(std::int64_t{0})},
    {"entity_type", Param("apiRequest")},
    {"entity_id", Param("r-2")},
    {"occurred_at", Param("2024-05-04T10:00:00Z")},
};

// Pairs each row above with the record it must read as, written out by hand so that it does not
// depend on the reader under test.
TEST(SyncStoreForms, Rows) {
  GoldenText g;
  // The expected records are filled by position, in the order in which the struct declares its
  // fields. Here 3 and 1 are base_version and payload_schema_version. A field added in the middle
  // of a struct means changing its list here too.
  row_sections(g, "OutboxEntry", kOutboxRow,
               sync::OutboxEntry{"acc-1", "op-1", "w-1", "cw-1", "apiRequest", "r-1", "col-1", "upsert", 3, 1,
                                 R"({"name":"Create"})", "2024-05-03T10:00:00Z", 7, "pending", 2, "push_failed"});
  row_sections(g, "DeadLetterView", kDeadLetterRow,
               sync::DeadLetterView{"op-2", "sshTask", "t-1", "Deploy", "cloud_sync_permanent_failure"});
  // The fifth value is `true` where the row holds the integer 1.
  row_sections(g, "SyncBinding", kBindingRow,
               sync::SyncBinding{"acc-1", "w-1", "cw-1", 42, true, "active", 40, 12, 11, "page-2", 5,
                                 "2024-05-02T10:00:00Z", "pull_cursor_gap", 1});
  row_sections(g, "SyncConflict", kConflictRow,
               sync::SyncConflict{"acc-1", "cw-1", "workspaceVariable", "v-1", 9, 1, R"({"key":"token"})", "upsert",
                                  "w-1", "2024-05-03T10:00:00Z", "op-3"});
  row_sections(g, "RemoteEntityRecord", kRemoteEntityRow,
               sync::RemoteEntityRecord{"acc-1", "cw-1", "apiFolder", "f-1", "col-1", 4, 1, "upsert",
                                        R"({"name":"Admin"})", "2024-05-03T10:00:00Z", "op-4", "supported"});
  row_sections(g, "SyncDiagnosticEvent", kDiagnosticRow,
               sync::SyncDiagnosticEvent{"remote", "permanent", "push_rejected", "req-1", 422, "push", "op-5", 0,
                                         "apiRequest", "r-2", "2024-05-04T10:00:00Z"});
  // The columns can be given in place because T is deduced from the expected record alone.
  // never_synced is 1 in the row and true in the record.
  row_sections(g, "DiscardedLocalRecord",
               {{"entity_type", Param("apiRequest")},
                {"entity_id", Param("r-1")},
                {"entity_name", Param("Create")},
                {"never_synced", Param(std::int64_t{1})}},
               sync::DiscardedLocalRecord{"apiRequest", "r-1", "Create", true});
  // The values are fixed in this file, so the text needs no placeholders for ids or times.
  expect_golden("sync_store_rows.txt", g.text());
}

// ---------------------------------------------------------------- views

TEST(SyncStoreForms, Views) {
  // Most views are written twice, filled and default-constructed, so the golden text shows which
  // fields are left out and which are written as null, zero or an empty list.
  GoldenText g;
  const sync::DeadLetterView dead{"op-2", "sshTask", "t-1", "Deploy", "cloud_sync_permanent_failure"};
  const sync::SyncBinding binding{
      "acc-1",           "w-1", "cw-1", 42, true, "active", 40, 12, 11, "page-2", 5, "2024-05-02T10:00:00Z",
      "pull_cursor_gap", 1};
  const sync::SyncDiagnosticEvent event{
      "remote",     "permanent", "push_rejected",       "req-1", 422, "push", "op-5", 0,
      "apiRequest", "r-2",       "2024-05-04T10:00:00Z"};
  // The fields are named here, so any other member of the struct keeps its default.
  const sync::HeldRemoteEntity held{.entity_type = "futureKind", .entity_id = "x-1", .reason = "entity_type_unknown"};
  g.add_json("DeadLetterView rich", sync::to_json(dead));
  g.add_json("DeadLetterView sparse", sync::to_json(sync::DeadLetterView{}));
  // The {} in the list is a default record, so this section shows a filled entry followed by a
  // sparse one.
  g.add_json("DeadLetterView list", sync::to_json(std::vector<sync::DeadLetterView>{dead, {}}));
  // The element type is spelled out so that the overload for a list is picked, and an empty list
  // goes through the same writer as a full one.
  g.add_json("DeadLetterView empty list", sync::to_json(std::vector<sync::DeadLetterView>{}));
  g.add_json("SyncBinding rich", sync::to_json(binding));
  g.add_json("SyncBinding sparse", sync::to_json(sync::SyncBinding{}));
  g.add_json("SyncDiagnosticEvent rich", sync::to_json(event));
  g.add_json("SyncDiagnosticEvent sparse", sync::to_json(sync::SyncDiagnosticEvent{}));
  g.add_json("SyncDiagnosticEvent list", sync::to_json(std::vector<sync::SyncDiagnosticEvent>{event, {}}));
  g.add_json("SyncDiagnosticEvent empty list", sync::to_json(std::vector<sync::SyncDiagnosticEvent>{}));
  g.add_json("HeldRemoteEntity rich", sync::to_json(held));
  g.add_json("HeldRemoteEntity sparse", sync::to_json(sync::HeldRemoteEntity{}));
  // The paths contain a character outside ASCII, so the golden text also pins how the writer puts
  // it out, as it is or escaped.
  const sync::SyncSecretNotice notice{"r-3", "Sign in", {"users › password", "smtp › token"}};
  g.add_json("SyncSecretNotice rich", sync::to_json(notice));
  g.add_json("SyncSecretNotice sparse", sync::to_json(sync::SyncSecretNotice{}));

  // Filled field by field, which keeps each number next to its name; in a positional list the
  // counts could easily change places.
  sync::SyncStatus status;
  status.binding = binding;
  status.pending_count = 3;
  status.uncertain_count = 1;
  status.in_flight_count = 2;
  status.dead_count = 1;
  status.dead_letters = {dead};
  status.conflict_count = 4;
  status.running = true;
  status.held_entities = {held, {}};
  // Deliberately more than the two entries in held_entities, so it can be seen that the count is
  // written from its own field and not from the length of the list.
  status.held_count = 22;
  status.secret_notices = {notice, {}};
  g.add_json("SyncStatus rich", sync::to_json(status));
  g.add_json("SyncStatus sparse", sync::to_json(sync::SyncStatus{}));

  // The three times lie an hour apart (10:00, 11:00 and 12:00), and the two error codes differ, so
  // a writer that put one in the place of another would change the golden text.
  sync::SyncDiagnostics d;
  d.local_workspace_id = "w-1";
  d.remote_workspace_id = "cw-1";
  d.last_push_at = "2024-05-02T10:00:00Z";
  d.last_pull_at = "2024-05-02T11:00:00Z";
  d.pending_outbox_count = 3;
  d.dead_outbox_count = 1;
  d.dead_letters = {dead};
  d.pull_cursor = 42;
  d.last_error_code = "pull_cursor_gap";
  d.consecutive_failure_count = 2;
  d.next_retry_at = "2024-05-02T12:00:00Z";
  d.last_server_error_code = "conflict";
  d.last_server_request_id = "req-9";
  d.last_http_status = 409;
  d.last_sync_phase = "pull";
  d.recent_events = {event};
  d.held_entities = {held};
  d.held_count = 1;
  g.add_json("SyncDiagnostics rich", sync::to_json(d));
  g.add_json("SyncDiagnostics sparse", sync::to_json(sync::SyncDiagnostics{}));
  // The body takes an optional: here it gets the filled record, and on the next line none, which
  // has to give a body as well.
  g.add("diagnostics body rich", sync::diagnostics_body(d));
  g.add("diagnostics body none", sync::diagnostics_body(std::nullopt));

  const sync::DiscardedLocalRecord discarded{"apiRequest", "r-1", "Create", true};
  g.add_json("DiscardedLocalRecord rich", sync::to_json(discarded));
  g.add_json("DiscardedLocalRecord sparse", sync::to_json(sync::DiscardedLocalRecord{}));
  sync::SyncConflictView view;
  view.cloud_workspace_id = "cw-1";
  view.entity_type = "workspaceVariable";
  view.entity_id = "v-1";
  view.server_version = 9;
  view.operation = "upsert";
  // The keys are out of alphabetical order at each level: value before key, z before a, y before
  // b. The golden text thereby fixes the order in which the writer puts them out.
  view.local_payload = parsed(R"({"value":"b","key":"token","nested":{"z":1,"a":[{"y":2,"b":3}]}})");
  // A key that is present with the value null, which is not the same as a missing key.
  view.remote_payload = parsed(R"({"value":null,"key":"token"})");
  // Set to false explicitly, while the sparse view below leaves the field at its default, so the
  // two sections can be compared.
  view.local_secret_present = false;
  view.use_remote_discards = {discarded, {}};
  // The blocking entity is v-2, another one than the v-1 in conflict, so the two ids cannot be
  // confused in the output.
  view.blocked_resolutions = {{"useRemote", "workspaceVariable", "v-2", "token", true}};
  g.add_json("SyncConflictView rich", sync::to_json(view));
  g.add_json("SyncConflictView sparse", sync::to_json(sync::SyncConflictView{}));
  g.add_json("SyncConflictView list", sync::to_json(std::vector<sync::SyncConflictView>{view, {}}));
  expect_golden("sync_store_views.txt", g.text());
}

// ---------------------------------------------------------------- wire records

// What a read record holds, for the records without a writer of their own.
std::string shown(const sync::ProtocolDeclaration& d) {
  // Versions and features are shown as arrays even when they are empty, so a declaration without
  // either reads {"versions":[],"features":[]}.
  Value o = Value::ordered_object();
  json::Array versions;
  for (auto v : d.supported_protocol_versions) versions.push_back(Value(static_cast<std::int64_t>(v)));
  json::Array features;
  for (const auto& f : d.features) features.push_back(Value(f));
  o.insert("versions", Value(std::move(versions)));
  o.insert("features", Value(std::move(features)));
  return json::to_string(o);
}
// This record has a writer, so what was read is shown by writing it again.
std::string shown(const sync::CloudWorkspace& w) { return json::to_string(sync::to_json(w)); }
std::string shown(const sync::WorkspaceListResponse& l) {
  return std::to_string(l.protocol_version) + " " + json::to_string(sync::to_json(l.workspaces));
}
// Whatever is not Applied is shown as noOp, so a further status would need a branch of its own
// here.
std::string shown(const sync::PushResult& p) {
  return p.operation_id + " " + std::to_string(p.server_version) + " " + std::to_string(p.cursor) + " " +
         (p.status == sync::PushResultStatus::Applied ? "applied" : "noOp");
}
// Each result stands in brackets after the two numbers of the response. The sample below, once
// read, gives: 5 43 [op-1 4 43 applied].
std::string shown(const sync::PushResponse& p) {
  std::string out = std::to_string(p.protocol_version) + " " + std::to_string(p.current_cursor);
  for (const auto& r : p.results) out += " [" + shown(r) + "]";
  return out;
}
// Present texts are quoted so that an empty one, shown as "", cannot be mistaken for an absent
// one, shown as none.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }
// An absent value reads none, while a JSON null that was kept as a value reads null.
std::string opt(const std::optional<Value>& v) { return v ? json::to_string(*v) : "none"; }
// The fields stand in a fixed order with a space between them, and the golden text depends on that
// order. The sample change starts with: 43 op-1 apiRequest r-1 "col-1".
std::string shown(const sync::RemoteChange& c) {
  return std::to_string(c.cursor) + " " + c.operation_id + " " + c.entity_type + " " + c.entity_id + " " +
         opt(c.parent_entity_id) + " " + std::string(sync::sync_operation_text(c.operation)) + " " +
         std::to_string(c.server_version) + " " + std::to_string(c.payload_schema_version) + " " + opt(c.payload) +
         " " + opt(c.deleted_at);
}
// The page's own fields come first and then the changes in the order read, so a page without
// changes ends after next_cursor.
std::string shown(const sync::ChangesPage& p) {
  std::string out = std::to_string(p.protocol_version) + " " + p.cloud_workspace_id + " " +
                    std::to_string(p.current_cursor) + " " + std::to_string(p.next_cursor);
  for (const auto& c : p.changes) out += " [" + shown(c) + "]";
  return out;
}
// The payload is not optional here, unlike that of a change, so it is printed without opt().
std::string shown(const sync::SnapshotItem& s) {
  return s.entity_type + " " + s.entity_id + " " + opt(s.parent_entity_id) + " " + std::to_string(s.server_version) +
         " " + std::to_string(s.payload_schema_version) + " " + json::to_string(s.payload);
}
// A page without a token for the next one shows none in that place, before the items.
std::string shown(const sync::SnapshotPage& p) {
  std::string out = std::to_string(p.protocol_version) + " " + p.cloud_workspace_id + " " +
                    std::to_string(p.at_cursor) + " " + std::to_string(p.current_cursor) + " " + opt(p.next_page_token);
  for (const auto& s : p.items) out += " [" + shown(s) + "]";
  return out;
}
// The entity type goes through as_str() here, whereas RemoteChange holds it as a plain text.
std::string shown(const sync::SyncConflictDetails& d) {
  return std::string(sync::as_str(d.entity_type)) + " " + d.entity_id + " " + opt(d.parent_entity_id) + " " +
         std::to_string(d.server_version) + " " + std::string(sync::sync_operation_text(d.operation)) + " " +
         std::to_string(d.payload_schema_version) + " " + opt(d.payload);
}
// An error without details ends in none.
std::string shown(const sync::ApiErrorDetail& d) {
  return d.code + " " + d.message + " " + d.request_id + " " + opt(d.details);
}
// The brackets mark the inner error. The sample envelope, once read, gives: [gone No such
// workspace req-2 none].
std::string shown(const sync::ApiErrorEnvelope& e) { return "[" + shown(e.error) + "]"; }

// Reads a wire text as T and shows either the record or the reader's error message, so refusals
// are recorded in the golden file too. The shown() overloads have to be declared above this
// template: those declared later in this namespace would not be found, as the records belong to
// another one.
template <class T>
std::string decoded(std::string_view text) {
  auto r = sync::decode_wire<T>(text);
  if (!r) return "error: " + r.error().message;
  return shown(*r);
}

// The reader of T on the rich text, on {}, on [], on its values as an array, with an
// unknown key, with the first key repeated, on null and on each key set to null.
template <class T>
void wire_reader_sections(GoldenText& g, std::string_view name, std::string_view rich) {
  // T cannot be deduced from the arguments, so each call names it. The rich text should have every
  // key of the record, as the probes are made from the keys it holds.
  const std::string n(name);
  g.add(n + " read rich", decoded<T>(rich));
  // The same text in parsed form, from which the array form and the key probes are derived.
  const Value object = parsed(rich);
  g.add(n + " read {}", decoded<T>("{}"));
  g.add(n + " read []", decoded<T>("[]"));
  g.add(n + " read array form", decoded<T>(values_as_array(object)));
  // The reader is passed as a function from text to text, so the probing code need not know T.
  add_key_probes(g, n, rich, object, [](std::string_view text) { return decoded<T>(text); });
}

// The sample texts are used alone and also spliced into the larger replies, so an element and the
// list that holds it are tested with the same data. They are string views, hence the std::string
// around them where they are joined with +.
constexpr std::string_view kCloudWorkspace =
    R"({"cloudWorkspaceId":"cw-1","rootEntityId":"w-1","name":"Main","currentCursor":42,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-02T10:00:00Z"})";
// Cursor 43, server version 4 and schema version 1 are different numbers, so a mix-up would show.
// The nested payload has z before b, to show whether the order of keys survives reading.
constexpr std::string_view kChange =
    R"({"cursor":43,"operationId":"op-1","entityType":"apiRequest","entityId":"r-1","parentEntityId":"col-1","operation":"upsert","serverVersion":4,"payloadSchemaVersion":1,"payload":{"name":"Create","a":[{"z":1,"b":2}]},"deletedAt":"2024-05-03T10:00:00Z"})";
constexpr std::string_view kSnapshotItem =
    R"({"entityType":"apiFolder","entityId":"f-1","parentEntityId":"col-1","serverVersion":2,"payloadSchemaVersion":1,"payload":{"z":0,"name":"Admin"}})";
// A delete that carries a payload, so that each key of the record is present in the text.
constexpr std::string_view kConflictDetails =
    R"({"entityType":"workspaceVariable","entityId":"v-1","parentEntityId":"w-1","serverVersion":9,"operation":"delete","payloadSchemaVersion":1,"payload":{"key":"token","b":1}})";

// Covers each wire record by itself and inside the reply that carries it, so the golden file also
// shows how an error in an inner record is reported by the outer one.
TEST(SyncStoreForms, WireReaders) {
  GoldenText g;
  wire_reader_sections<sync::ProtocolDeclaration>(g, "ProtocolDeclaration",
                                                  R"({"supportedProtocolVersions":[4,5],"features":["a","b"]})");
  wire_reader_sections<sync::CloudWorkspace>(g, "CloudWorkspace", kCloudWorkspace);
  wire_reader_sections<sync::WorkspaceListResponse>(
      g, "WorkspaceListResponse", R"({"protocolVersion":5,"workspaces":[)" + std::string(kCloudWorkspace) + "]}");
  // The status is noOp here and applied in the response below, so both known values are read.
  wire_reader_sections<sync::PushResult>(g, "PushResult",
                                         R"({"operationId":"op-1","serverVersion":4,"cursor":43,"status":"noOp"})");
  wire_reader_sections<sync::PushResponse>(
      g, "PushResponse",
      R"({"protocolVersion":5,"currentCursor":43,"results":[{"operationId":"op-1","serverVersion":4,"cursor":43,"status":"applied"}]})");
  wire_reader_sections<sync::RemoteChange>(g, "RemoteChange", kChange);
  wire_reader_sections<sync::ChangesPage>(
      g, "ChangesPage",
      R"({"protocolVersion":5,"cloudWorkspaceId":"cw-1","currentCursor":43,"nextCursor":43,"changes":[)" +
          std::string(kChange) + "]}");
  wire_reader_sections<sync::SnapshotItem>(g, "SnapshotItem", kSnapshotItem);
  // atCursor (40) and currentCursor (43) differ, so a reader that took one for the other would be
  // seen.
  wire_reader_sections<sync::SnapshotPage>(
      g, "SnapshotPage",
      R"({"protocolVersion":5,"cloudWorkspaceId":"cw-1","atCursor":40,"currentCursor":43,"items":[)" +
          std::string(kSnapshotItem) + R"(],"nextPageToken":"p-2"})");
  wire_reader_sections<sync::SyncConflictDetails>(g, "SyncConflictDetails", kConflictDetails);
  // The details are a whole conflict record, the nested case; the envelope below has an error
  // without any.
  wire_reader_sections<sync::ApiErrorDetail>(
      g, "ApiErrorDetail",
      R"({"code":"conflict","message":"Newer version","requestId":"req-1","details":)" + std::string(kConflictDetails) +
          "}");
  wire_reader_sections<sync::ApiErrorEnvelope>(
      g, "ApiErrorEnvelope", R"({"error":{"code":"gone","message":"No such workspace","requestId":"req-2"}})");
  expect_golden("sync_wire_readers.txt", g.text());
}

// The other direction: the exact text a device sends. No reader takes part, so a fault shared by
// reader and writer cannot cancel itself out.
TEST(SyncStoreForms, WireWriters) {
  GoldenText g;
  const sync::CloudWorkspace workspace{"cw-1", "w-1", "Main", 42, "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"};
  g.add("CloudWorkspace rich", sync::encode_wire(sync::to_json(workspace)));
  g.add("CloudWorkspace sparse", sync::encode_wire(sync::to_json(sync::CloudWorkspace{})));
  // A list with a filled and a default workspace, followed by the empty list, which has to be
  // written as a list as well.
  g.add("CloudWorkspace list", sync::encode_wire(sync::to_json(std::vector<sync::CloudWorkspace>{workspace, {}})));
  g.add("CloudWorkspace empty list", sync::encode_wire(sync::to_json(std::vector<sync::CloudWorkspace>{})));
  g.add("CreateCloudWorkspaceRequest rich",
        sync::encode_wire(sync::to_json(sync::CreateCloudWorkspaceRequest{.root_entity_id = "w-1"})));
  g.add("CreateCloudWorkspaceRequest sparse", sync::encode_wire(sync::to_json(sync::CreateCloudWorkspaceRequest{})));

  // Neither the operation nor the payload schema version is set, so this section shows the
  // defaults of the struct.
  sync::PushOperation upsert;
  upsert.operation_id = "op-1";
  upsert.entity_type = sync::SyncEntityType::ApiRequest;
  upsert.entity_id = "r-1";
  upsert.parent_entity_id = "col-1";
  upsert.base_version = 3;
  // Contains a null inside the payload and keys out of alphabetical order, so the golden text
  // shows whether the writer keeps, drops or reorders them.
  upsert.payload = parsed(R"({"name":"Create","a":[{"z":1,"b":2}],"body":null})");
  // A delete has no payload here and no parent is set, so the section shows how the writer treats
  // both when they are absent. Schema version 2 is set to differ from the upsert's.
  sync::PushOperation remove;
  remove.operation_id = "op-2";
  remove.entity_type = sync::SyncEntityType::SshTaskStep;
  remove.entity_id = "s-1";
  remove.operation = sync::SyncOperation::Delete;
  remove.base_version = 8;
  remove.payload_schema_version = 2;
  g.add("PushOperation upsert", sync::encode_wire(sync::to_json(upsert)));
  g.add("PushOperation delete", sync::encode_wire(sync::to_json(remove)));
  g.add("PushOperation sparse", sync::encode_wire(sync::to_json(sync::PushOperation{})));
  // The two operations must appear in the order given, the upsert before the delete.
  g.add("PushRequest rich", sync::encode_wire(sync::to_json(sync::PushRequest{.operations = {upsert, remove}})));
  // A request without operations, as the default leaves it.
  g.add("PushRequest sparse", sync::encode_wire(sync::to_json(sync::PushRequest{})));
  expect_golden("sync_wire_writers.txt", g.text());
}

}  // namespace
}  // namespace ostrel::records_golden
