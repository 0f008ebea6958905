#include "sync_test_server.hpp"

#include <httplib.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "ostrel/sync/wire.hpp"
#include "test_support.hpp"

namespace ostrel::testing {
namespace {

namespace json = core::json;
using json::Value;

// UTC to the second, as in 2024-01-01T00:00:00Z. Two changes made within one second get the same
// text, so the order of changes rests on the cursor and not on these times.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// Scripted refusals, the routes' own refusals and the account routes all build their error body
// here, so a client meets one shape throughout. Without details the member is left out altogether,
// not sent as null.
std::string envelope(std::string_view code, std::string_view message, std::string_view request_id,
                     const std::optional<Value>& details) {
  Value error = Value::ordered_object();
  error.insert("code", std::string(code));
  error.insert("message", std::string(message));
  error.insert("requestId", std::string(request_id));
  if (details) error.insert("details", *details);
  Value o = Value::ordered_object();
  o.insert("error", std::move(error));
  return sync::encode_wire(o);
}

// A deleted entity stays in the workspace as an entry with `deleted` set, because its version must
// go on counting. After a delete that made version 2, an upsert has to name base version 2 and
// makes version 3.
struct Entity {
  std::string type;
  std::string id;
  std::optional<std::string> parent;
  std::int64_t version = 0;
  bool deleted = false;
  std::int64_t schema = 1;
  Value payload;
};

// Holds a full copy of the entity as the change left it, not a reference to the current one. The
// snapshot route depends on this to rebuild the state at an older cursor.
struct Change {
  std::int64_t cursor = 0;
  std::string operation_id;
  Entity entity;  // the state the change left
  std::optional<std::string> deleted_at;
};

// What a push answered for an operation id, kept so that sending the operation again gets the same
// version and cursor back. The fingerprint tells a true repeat from the same id used for other
// content.
struct Applied {
  std::string fingerprint;
  std::int64_t version = 0;
  std::int64_t cursor = 0;
};

// `cursor` equals the cursor of the last log entry, or 0 while the log is empty, and the log is in
// rising cursor order. `entities` mirrors the last logged state of each entity, and `compacted`
// stays at or below `cursor`. The struct must remain copyable by value with no pointers into
// itself, since push works on a copy and moves it back.
struct Workspace {
  std::string id;
  std::string account;
  std::string root;
  std::int64_t cursor = 0;
  std::int64_t compacted = 0;
  bool deleted = false;
  std::string created_at;
  std::string updated_at;
  std::map<std::pair<std::string, std::string>, Entity> entities;
  std::vector<Change> log;
  std::map<std::string, Applied> applied;
};

// Logs the entity's new state under the workspace's next cursor and keeps it as the entity's
// current state; the new cursor.
std::int64_t record_change(Workspace& w, Entity e, std::string operation_id) {
  // The log entry takes a copy of the entity before the entity is moved into the map, and the key
  // is built before that move too. Cursors rise by exactly one per change: with the cursor at 4,
  // this change is logged as 5 and 5 is returned.
  Change change;
  change.cursor = ++w.cursor;
  change.operation_id = std::move(operation_id);
  change.entity = e;
  if (e.deleted) change.deleted_at = now_text();
  w.log.push_back(std::move(change));
  auto key = std::pair{e.type, e.id};
  w.entities[key] = std::move(e);
  return w.cursor;
}

Value workspace_json(const Workspace& w) {
  sync::CloudWorkspace c;
  c.cloud_workspace_id = w.id;
  c.root_entity_id = w.root;
  c.current_cursor = w.cursor;
  c.created_at = w.created_at;
  c.updated_at = w.updated_at;
  return sync::to_json(c);
}

struct Answer {
  int status = 200;
  std::string body;
};

// One operation of a push after its shape has been checked by read_push. Whether the entity type
// is known and the base version fits is decided later, in push, where the refusal can name the
// operation.
struct PushOp {
  std::string operation_id;
  std::string type;
  std::string id;
  std::optional<std::string> parent;
  bool is_delete = false;
  std::int64_t base_version = 0;
  std::int64_t schema = 1;
  Value payload;
  std::string fingerprint;
};

// Gives null both when the member is absent and when it is not a string, so callers refuse the two
// cases alike. The pointer refers into `o` and is good only as long as `o` lives unchanged.
const std::string* text_member(const Value& o, std::string_view key) {
  const Value* v = o.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// A payload as its writer wrote it: its members in the order they came (parsed with their
// source order), as a service that keeps the payload it was given serves it back.
Value as_written(const Value& payload) {
  // Only the payload's own top-level members are put back in order; the values inside them are
  // copied as they are. A payload that is not an object, or that carries no source order, is
  // returned unchanged.
  if (!payload.is_object()) return payload;
  const std::vector<std::string>* order = payload.as_object().source_order();
  if (order == nullptr) return payload;
  Value out = Value::ordered_object();
  for (const std::string& key : *order)
    if (const Value* member = payload.find(key)) out.insert(key, *member);
  return out;
}

// The push's operations; none when the body is not a push request.
std::optional<std::vector<PushOp>> read_push(const Value& body) {
  // One malformed operation makes the whole body invalid, which push answers with 400 and no
  // operation named. An empty operations array is accepted: push then answers with no results and
  // leaves the cursor where it was.
  if (!body.is_object()) return std::nullopt;
  const Value* ops = body.find("operations");
  if (ops == nullptr || !ops->is_array()) return std::nullopt;
  std::vector<PushOp> out;
  for (const Value& v : ops->as_array()) {
    if (!v.is_object()) return std::nullopt;
    PushOp op;
    const std::string* id = text_member(v, "operationId");
    const std::string* type = text_member(v, "entityType");
    const std::string* entity = text_member(v, "entityId");
    const std::string* operation = text_member(v, "operation");
    const Value* base = v.find("baseVersion");
    const Value* schema = v.find("payloadSchemaVersion");
    const Value* parent = v.find("parentEntityId");
    if (id == nullptr || id->empty() || type == nullptr || entity == nullptr || entity->empty() ||
        operation == nullptr || (*operation != "upsert" && *operation != "delete") || base == nullptr ||
        !base->as_i64() || *base->as_i64() < 0 || schema == nullptr || !schema->as_i64())
      return std::nullopt;
    // The parent may be absent, null or a string. Absent and null both end up as no parent, so the
    // two spellings compare equal in same_live_state.
    if (parent != nullptr && !parent->is_null() && !parent->is_string()) return std::nullopt;
    op.operation_id = *id;
    op.type = *type;
    op.id = *entity;
    if (parent != nullptr && parent->is_string()) op.parent = parent->as_string();
    op.is_delete = *operation == "delete";
    op.base_version = *base->as_i64();
    op.schema = *schema->as_i64();
    if (const Value* payload = v.find("payload")) op.payload = as_written(*payload);
    // An upsert must bring an object as its payload. A delete's payload is not checked, and push
    // stores null for the deleted entity whatever was sent.
    if (!op.is_delete && !op.payload.is_object()) return std::nullopt;
    // Taken over the whole operation and not just its payload, so the same operation id with
    // another base version or parent counts as other content. Sorting first keeps the order in
    // which the client wrote the members from mattering.
    op.fingerprint = sync::encode_wire(v.sorted());
    out.push_back(std::move(op));
  }
  return out;
}

Value operation_details(const PushOp& op, std::size_t index, std::string_view code) {
  Value d = Value::ordered_object();
  d.insert("operationId", op.operation_id);
  d.insert("operationIndex", static_cast<std::int64_t>(index));
  d.insert("errorCode", std::string(code));
  d.insert("entityType", op.type);
  d.insert("entityId", op.id);
  return d;
}

// Describes the server's side of the conflict, so that the client can settle it without another
// request. An entity the server has never held is reported as a delete at version 0 with a null
// payload, and its schema version is taken from the operation since there is no other source.
Value conflict_details(const PushOp& op, const Entity* current) {
  Value d = Value::ordered_object();
  d.insert("entityType", op.type);
  d.insert("entityId", op.id);
  d.insert("parentEntityId", current ? opt_text(current->parent) : Value(nullptr));
  d.insert("serverVersion", current ? current->version : 0);
  d.insert("operation", current == nullptr || current->deleted ? "delete" : "upsert");
  d.insert("payloadSchemaVersion", current ? current->schema : op.schema);
  d.insert("payload", current && !current->deleted ? current->payload : Value(nullptr));
  return d;
}

// The version is left out of the comparison because push has already matched it against the base
// version. A deleted entity never matches, so an upsert that brings one back is a real change even
// with the old payload.
bool same_live_state(const Entity& e, const PushOp& op) {
  return !e.deleted && e.parent == op.parent && e.schema == op.schema && e.payload == op.payload;
}

// Gives none for an absent parameter as well as for a malformed one; a caller that treats the two
// differently must ask has_param first, as snapshot does. The text must be the number's own
// spelling in full, so an integer followed by other characters is not accepted.
std::optional<std::int64_t> query_int(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return std::nullopt;
  std::string text = req.get_param_value(key);
  auto v = Value::number_from_text(text);
  if (!v || !v->is_integer() || v->number_text() != text) return std::nullopt;
  return v->as_i64();
}

}  // namespace

// Details that do not decode are dropped without a word and the envelope is sent without them, so
// a typing error in a test's JSON shows up as missing details. The request id is the fixed
// "req-fault", which sets a scripted refusal apart from the server's own "req-1", "req-2" and so
// on.
SyncFault SyncFault::error(int status, std::string_view code, std::string_view details_json) {
  std::optional<Value> details;
  if (!details_json.empty()) {
    auto v = sync::decode_json_body(details_json);
    if (v) details = std::move(*v);
  }
  return reply(status, envelope(code, "scripted refusal", "req-fault", details));
}

// The options, folder, CA path, server and port are set by start() before the listening thread
// exists and are only read afterwards, so they need no lock. The methods below that touch the
// remaining state take no lock themselves: the caller must already hold `mutex`, which is not
// recursive.
struct SyncTestServer::State {
  SyncServerOptions options;
  std::optional<storage::testing::TempDir> dir;
  std::string ca_file;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  // Wakes stalled requests when the server stops. `stopping` is its condition and must be changed
  // under the mutex, or a handler about to wait could miss the wake-up.
  std::condition_variable released;
  bool stopping = false;
  std::uint64_t next_request = 0;
  std::uint64_t next_workspace = 0;
  // Session token to account id. An account exists here only as this text, so granting a token or
  // adding a workspace for a new account id needs no earlier step.
  std::map<std::string, std::string, std::less<>> tokens;
  std::vector<std::uint32_t> versions{5};
  std::vector<std::string> features;
  std::map<std::string, Workspace, std::less<>> workspaces;
  // For each route, the queued faults with the number of requests each still answers; a negative
  // number does not run down.
  std::map<SyncRoute, std::deque<std::pair<SyncFault, int>>> faults;
  std::map<std::string, std::string, std::less<>> rejected;
  std::vector<SyncRequestSeen> seen;

  // The number goes up with each error envelope that asks for an id, not with each request, so the
  // first refusal is "req-1" however many requests succeeded before it.
  std::string request_id() { return "req-" + std::to_string(++next_request); }

  Answer refuse(int status, std::string_view code, std::optional<Value> details = std::nullopt) {
    return {status, envelope(code, "refused", request_id(), details)};
  }

  // Ids count up over the whole server, "cw-1", "cw-2", whatever the account. The root id is not
  // looked up first, so creating twice with the same root gives two workspaces. The returned
  // reference stays good while others are added, since a std::map does not move its entries.
  Workspace& create(std::string_view account, std::string_view root) {
    std::string id = "cw-" + std::to_string(++next_workspace);
    Workspace w;
    w.id = id;
    w.account = std::string(account);
    w.root = std::string(root);
    w.created_at = w.updated_at = now_text();
    return workspaces.emplace(id, std::move(w)).first->second;
  }

  // The caller's workspace, or the refusal.
  std::expected<Workspace*, Answer> find(std::string_view account, std::string_view id) {
    // Another account's workspace gets the same answer as one that does not exist. Ownership is
    // tested before the deleted mark, so "sync_workspace_deleted" is told to the owner alone. The
    // pointer is for use under the lock the caller holds.
    auto it = workspaces.find(id);
    if (it == workspaces.end() || it->second.account != account)
      return std::unexpected(refuse(404, "sync_workspace_not_found"));
    if (it->second.deleted) return std::unexpected(refuse(404, "sync_workspace_deleted"));
    return &it->second;
  }

  // The version query every route but the declaration carries.
  std::optional<Answer> check_version(const httplib::Request& req) {
    // A missing or malformed version is "invalid_request", while a well-formed other number is
    // "protocol_version_unsupported". Creating a workspace and pushing carry the version in the
    // body instead and check it there.
    auto v = query_int(req, "protocolVersion");
    if (!v) return refuse(400, "invalid_request");
    if (*v != sync::kProtocolVersion) return refuse(400, "protocol_version_unsupported");
    return std::nullopt;
  }

  // Answers without a version check, since a client asks here which versions it may use.
  Answer protocol() {
    Value o = Value::ordered_object();
    json::Array v;
    for (auto n : versions) v.push_back(n);
    json::Array f;
    for (const auto& s : features) f.push_back(s);
    o.insert("supportedProtocolVersions", std::move(v));
    o.insert("features", std::move(f));
    return {200, sync::encode_wire(o)};
  }

  Answer list(const httplib::Request& req, const std::string& account) {
    if (auto refused = check_version(req)) return *refused;
    // The map orders ids as text, so with ten or more workspaces "cw-10" is listed before "cw-2".
    json::Array list;
    for (const auto& [id, w] : workspaces)
      if (w.account == account && !w.deleted) list.push_back(workspace_json(w));
    Value o = Value::ordered_object();
    o.insert("protocolVersion", sync::kProtocolVersion);
    o.insert("workspaces", std::move(list));
    return {200, sync::encode_wire(o)};
  }

  Answer create_workspace(const httplib::Request& req, const std::string& account) {
    auto body = sync::decode_json_body(req.body);
    if (!body || !body->is_object()) return refuse(400, "invalid_request");
    const Value* version = body->find("protocolVersion");
    const std::string* root = text_member(*body, "rootEntityId");
    if (version == nullptr || !version->as_i64() || root == nullptr || root->empty())
      return refuse(400, "invalid_request");
    if (*version->as_i64() != sync::kProtocolVersion) return refuse(400, "protocol_version_unsupported");
    return {201, sync::encode_wire(workspace_json(create(account, *root)))};
  }

  // Checks run in a fixed order: the workspace, the body, the protocol version, then the shape of
  // the operations. The version comes before the shape so that a client of another version, whose
  // operations may look different, is told about the version. A refusal inside the loop returns
  // before the copy is moved back, so no earlier operation of the batch takes effect.
  Answer push(const httplib::Request& req, const std::string& account, std::string_view id) {
    auto found = find(account, id);
    if (!found) return found.error();
    auto body = sync::decode_json_body(req.body);
    if (!body) return refuse(400, "invalid_request");
    const Value* version = body->is_object() ? body->find("protocolVersion") : nullptr;
    if (version != nullptr && version->as_i64() && *version->as_i64() != sync::kProtocolVersion)
      return refuse(400, "protocol_version_unsupported");
    auto ops = read_push(*body);
    if (!ops || version == nullptr) return refuse(400, "invalid_request");

    // The batch applies to a copy, kept only when every operation passed.
    Workspace w = **found;
    json::Array results;
    for (std::size_t i = 0; i < ops->size(); ++i) {
      const PushOp& op = (*ops)[i];
      // Tested first, so a scripted rejection wins even over an operation that was applied earlier
      // and would otherwise be answered as a repeat.
      if (auto r = rejected.find(op.operation_id); r != rejected.end())
        return refuse(422, "operation_rejected", operation_details(op, i, r->second));
      if (!sync::known_sync_entity_type(op.type))
        return refuse(422, "entity_type_unsupported", operation_details(op, i, "entity_type_unsupported"));
      Value result = Value::ordered_object();
      result.insert("operationId", op.operation_id);
      // Must come before the base-version check. An upsert sent with base 0 leaves the entity at
      // version 1; when the client repeats it after a lost answer it still says base 0, which
      // would be a conflict if the repeat were not recognised here.
      if (auto done = w.applied.find(op.operation_id); done != w.applied.end()) {
        // A repeated operation changes nothing; the same id on other content is refused.
        if (done->second.fingerprint != op.fingerprint)
          return refuse(422, "operation_id_reuse", operation_details(op, i, "operation_id_reuse"));
        result.insert("serverVersion", done->second.version);
        result.insert("cursor", done->second.cursor);
        result.insert("status", "noOp");
        results.push_back(std::move(result));
        continue;
      }
      auto key = std::pair{op.type, op.id};
      auto it = w.entities.find(key);
      const Entity* current = it == w.entities.end() ? nullptr : &it->second;
      const std::int64_t server_version = current ? current->version : 0;
      // Looks at the working copy, so a later operation builds on an earlier one of the same
      // batch. Two upserts of a new entity must carry base 0 and then base 1, and they make
      // versions 1 and 2.
      if (op.base_version != server_version) return refuse(409, "base_version_conflict", conflict_details(op, current));
      const bool unchanged = op.is_delete ? (current == nullptr || current->deleted)
                                          : (current != nullptr && same_live_state(*current, op));
      if (unchanged) {
        // An operation without effect is remembered too, with the version and cursor of this
        // moment, so a repeat gets the same answer after others have moved the entity on. Deleting
        // an entity the server never held lands here with base 0 and answers version 0.
        w.applied[op.operation_id] = {op.fingerprint, server_version, w.cursor};
        result.insert("serverVersion", server_version);
        result.insert("cursor", w.cursor);
        result.insert("status", "noOp");
        results.push_back(std::move(result));
        continue;
      }
      Entity e;
      e.type = op.type;
      e.id = op.id;
      e.parent = op.parent;
      e.version = server_version + 1;
      e.deleted = op.is_delete;
      e.schema = op.schema;
      e.payload = op.is_delete ? Value(nullptr) : op.payload;
      // Raises w.cursor, so the lines that follow read the change's own cursor from it. Recording
      // the applied operation first would store the previous one.
      record_change(w, std::move(e), op.operation_id);
      w.applied[op.operation_id] = {op.fingerprint, server_version + 1, w.cursor};
      w.updated_at = now_text();
      result.insert("serverVersion", server_version + 1);
      result.insert("cursor", w.cursor);
      result.insert("status", "applied");
      results.push_back(std::move(result));
    }
    **found = std::move(w);
    Value o = Value::ordered_object();
    o.insert("protocolVersion", sync::kProtocolVersion);
    o.insert("currentCursor", (*found)->cursor);
    o.insert("results", std::move(results));
    return {200, sync::encode_wire(o)};
  }

  Answer changes(const httplib::Request& req, const std::string& account, std::string_view id) {
    auto found = find(account, id);
    if (!found) return found.error();
    if (auto refused = check_version(req)) return *refused;
    const Workspace& w = **found;
    auto after = query_int(req, "afterCursor");
    auto limit = query_int(req, "limit");
    // The limit must be known to be at least 1 before it is cast to an unsigned size below. Both
    // parameters are required on this route, and a missing one is refused like a malformed one.
    if (!after || !limit || *limit < 1) return refuse(400, "invalid_request");
    // afterCursor equal to the current cursor is allowed: it yields an empty list, with nextCursor
    // the same as afterCursor.
    if (*after < 0 || *after > w.cursor) return refuse(400, "cursor_out_of_range");
    // With changes compacted through 3, a pull after 2 would miss change 3 and is sent to the
    // snapshot, while a pull after 3 still gets everything from 4 on.
    if (*after < w.compacted) return refuse(409, "snapshot_required");
    const auto count = options.ignore_limit
                           ? options.max_changes_limit
                           : std::min<std::size_t>(static_cast<std::size_t>(*limit), options.max_changes_limit);
    json::Array list;
    std::int64_t next = *after;
    // Relies on the log's rising cursor order. With changes 1 to 5, afterCursor 1 and limit 2, it
    // sends 2 and 3 and nextCursor is 3; the client asks again from there until nextCursor reaches
    // currentCursor.
    for (const Change& c : w.log) {
      if (c.cursor <= *after) continue;
      if (list.size() == count) break;
      Value v = Value::ordered_object();
      v.insert("cursor", c.cursor);
      v.insert("operationId", c.operation_id);
      v.insert("entityType", c.entity.type);
      v.insert("entityId", c.entity.id);
      v.insert("parentEntityId", opt_text(c.entity.parent));
      v.insert("operation", c.entity.deleted ? "delete" : "upsert");
      v.insert("serverVersion", c.entity.version);
      v.insert("payloadSchemaVersion", c.entity.schema);
      v.insert("payload", c.entity.payload);
      v.insert("deletedAt", opt_text(c.deleted_at));
      list.push_back(std::move(v));
      next = c.cursor;
    }
    Value o = Value::ordered_object();
    o.insert("protocolVersion", sync::kProtocolVersion);
    o.insert("cloudWorkspaceId", w.id);
    o.insert("currentCursor", w.cursor);
    o.insert("nextCursor", next);
    o.insert("changes", std::move(list));
    return {200, sync::encode_wire(o)};
  }

  // Page tokens pin the cursor and the offset: "<cursor>.<offset>".
  Answer snapshot(const httplib::Request& req, const std::string& account, std::string_view id) {
    auto found = find(account, id);
    if (!found) return found.error();
    if (auto refused = check_version(req)) return *refused;
    const Workspace& w = **found;
    // Without atCursor or a page token the snapshot is of the present state. Compaction is not
    // consulted, because compact_changes only raises a mark and the log this method reads stays
    // whole.
    std::int64_t at = w.cursor;
    if (req.has_param("atCursor")) {
      auto v = query_int(req, "atCursor");
      if (!v) return refuse(400, "invalid_request");
      if (*v < 0 || *v > w.cursor) return refuse(400, "cursor_out_of_range");
      at = *v;
    }
    std::size_t offset = 0;
    if (req.has_param("pageToken")) {
      const std::string token = req.get_param_value("pageToken");
      const auto dot = token.find('.');
      // "7.100" means cursor 7 and 100 items already sent. The token's cursor replaces the current
      // one, so changes made between two page requests do not shift the later pages. When atCursor
      // is sent along with the token, the two must agree.
      auto cursor = dot == std::string::npos ? std::nullopt : Value::number_from_text(token.substr(0, dot));
      auto skip = dot == std::string::npos ? std::nullopt : Value::number_from_text(token.substr(dot + 1));
      if (!cursor || !skip || !cursor->as_i64() || !skip->as_u64() || *cursor->as_i64() > w.cursor ||
          (req.has_param("atCursor") && *cursor->as_i64() != at))
        return refuse(400, "invalid_page_token");
      at = *cursor->as_i64();
      offset = static_cast<std::size_t>(*skip->as_u64());
    }
    // Replays the log up to `at`, each later change of an entity replacing the earlier one. The
    // map's order by type and id is the same for each page of one cursor, which is what lets a
    // plain offset continue the list. The pointers lead into the log and hold because the lock is
    // kept until the answer is built.
    std::map<std::pair<std::string, std::string>, const Entity*> state;
    for (const Change& c : w.log) {
      if (c.cursor > at) break;
      state[{c.entity.type, c.entity.id}] = &c.entity;
    }
    // Deleted entities are dropped before paging, so offsets count live items only.
    std::vector<const Entity*> live;
    for (const auto& [key, e] : state)
      if (!e->deleted) live.push_back(e);
    std::size_t page_size = options.snapshot_page_size;
    if (req.has_param("limit")) {
      auto limit = query_int(req, "limit");
      if (!limit || *limit < 1) return refuse(400, "invalid_request");
      if (!options.ignore_limit) page_size = std::min(page_size, static_cast<std::size_t>(*limit));
    }
    json::Array items;
    // With 250 live items and pages of 100 the ends are 100, 200 and 250; the first two give a
    // next token, and the third gives null because nothing is left. An offset past the last item
    // sends no items.
    const std::size_t end = std::min(live.size(), offset + page_size);
    for (std::size_t i = offset; i < end; ++i) {
      const Entity& e = *live[i];
      Value v = Value::ordered_object();
      v.insert("entityType", e.type);
      v.insert("entityId", e.id);
      v.insert("parentEntityId", opt_text(e.parent));
      v.insert("serverVersion", e.version);
      v.insert("payloadSchemaVersion", e.schema);
      v.insert("payload", e.payload);
      items.push_back(std::move(v));
    }
    Value o = Value::ordered_object();
    o.insert("protocolVersion", sync::kProtocolVersion);
    o.insert("cloudWorkspaceId", w.id);
    o.insert("atCursor", at);
    o.insert("currentCursor", w.cursor);
    o.insert("items", std::move(items));
    o.insert("nextPageToken",
             end < live.size() ? Value(std::to_string(at) + "." + std::to_string(end)) : Value(nullptr));
    return {200, sync::encode_wire(o)};
  }

  // The fault due for the route, if any; consumes one use.
  std::optional<SyncFault> take_fault(SyncRoute route) {
    auto it = faults.find(route);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    // The fault is copied out before its entry may be popped, as the reference would dangle
    // afterwards. An entry with times 2 answers two requests and then makes way for the next in
    // the queue; one with negative times stays in front, so faults queued behind it wait until
    // clear_faults.
    auto& [fault, times] = it->second.front();
    SyncFault out = fault;
    if (times > 0 && --times == 0) it->second.pop_front();
    return out;
  }

  // The account service's desktop routes: a session for any authorization code, the
  // profile, and the session's revocation.
  void add_account_routes(httplib::Server& server) {
    server.Post("/v1/desktop/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen.push_back({req.method, req.target, {}, req.body});
      auto body = json::parse(req.body);
      const Value* code = body && body->is_object() ? body->find("authorizationCode") : nullptr;
      if (code == nullptr || !code->is_string() || code->as_string().empty()) {
        res.status = 400;
        res.set_content(envelope("invalid_request", "authorizationCode is missing", request_id(), std::nullopt),
                        "application/json");
        return;
      }
      // Session tokens are 43 characters of the URL-safe alphabet.
      static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
      std::string token;
      for (std::random_device random; token.size() < 43;) token += kAlphabet[random() % kAlphabet.size()];
      // Puts the new session beside the tokens given by grant(), so the sync routes accept it at
      // once for the configured account.
      tokens[token] = options.account_id;
      Value o = Value::ordered_object();
      o.insert("sessionToken", token);
      o.insert("expiresAt", std::string("2099-01-01T00:00:00Z"));
      o.insert("account", profile());
      res.status = 200;
      res.set_content(json::to_string(o), "application/json");
    });
    server.Get("/v1/me", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen.push_back({req.method, req.target, req.get_header_value("X-Desktop-Session"), {}});
      if (!tokens.contains(req.get_header_value("X-Desktop-Session"))) {
        res.status = 401;
        res.set_content(envelope("unauthorized", "no such session", request_id(), std::nullopt), "application/json");
        return;
      }
      res.status = 200;
      res.set_content(json::to_string(profile()), "application/json");
    });
    server.Delete("/v1/desktop/session", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen.push_back({req.method, req.target, req.get_header_value("X-Desktop-Session"), {}});
      // A session that is unknown or already ended is answered with 204 as well, so signing out
      // twice succeeds.
      if (auto it = tokens.find(req.get_header_value("X-Desktop-Session")); it != tokens.end()) tokens.erase(it);
      res.status = 204;
    });
  }

  Value profile() const {
    Value o = Value::ordered_object();
    o.insert("id", options.account_id);
    o.insert("email", options.account_email);
    o.insert("avatarUrl", nullptr);
    o.insert("devices", Value::array());
    return o;
  }

  void serve(SyncRoute route, const httplib::Request& req, httplib::Response& res) {
    // Held for the whole request, so requests are handled one at a time and the route methods see
    // a steady state. It is a unique_lock because the stall below has to let go of it while
    // waiting.
    std::unique_lock lock(mutex);
    seen.push_back({req.method, req.target, req.get_header_value("X-Desktop-Session"), req.body});
    // Faults come before the session check, so a request with a bad token also uses one up. The
    // request has been recorded by then, and requests() shows it even when a fault answered it.
    if (auto fault = take_fault(route)) {
      for (const auto& [name, value] : fault->headers) res.set_header(name, value);
      switch (fault->kind) {
        case SyncFault::Kind::Reply:
          res.status = fault->status;
          if (!fault->body.empty()) res.set_content(fault->body, "application/json");
          return;
        case SyncFault::Kind::Unavailable:
          res.status = 503;
          return;
        case SyncFault::Kind::Stall:
          // The wait releases the mutex, so other requests and the test's own calls go on during a
          // stall. It ends early only when the server stops; clear_faults does not shorten a stall
          // already begun.
          released.wait_for(lock, fault->stall, [this] { return stopping; });
          res.status = 503;
          return;
        case SyncFault::Kind::Broken:
          res.status = 200;
          // The reply is complete as HTTP and its JSON breaks off, so the client fails in reading
          // the record and not in the transfer. CutBody is the opposite case.
          res.set_content(R"({"protocolVersion":5,"results":[)", "application/json");
          return;
        case SyncFault::Kind::CutBody:
          res.status = 200;
          // Announces 1024 bytes, writes the 21 of kStart and returns false, which makes httplib
          // give up the transfer. The client sees a body that ends too soon.
          res.set_content_provider(
              1024, "application/json",
              [](std::size_t, std::size_t, httplib::DataSink& sink) {
                constexpr std::string_view kStart = R"({"protocolVersion":5,)";
                sink.write(kStart.data(), kStart.size());
                return false;
              },
              nullptr);
          return;
      }
    }
    Answer answer;
    auto token = tokens.find(req.get_header_value("X-Desktop-Session"));
    if (token == tokens.end() || !req.has_header("X-Desktop-Session")) {
      answer = refuse(401, "unauthorized");
    } else {
      const std::string& account = token->second;
      // The workspace id captured by the route's pattern. The protocol and workspaces routes
      // capture nothing, and their methods do not use it.
      const std::string id = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
      switch (route) {
        case SyncRoute::Protocol:
          answer = protocol();
          break;
        case SyncRoute::Workspaces:
          answer = req.method == "POST" ? create_workspace(req, account) : list(req, account);
          break;
        case SyncRoute::Push:
          answer = push(req, account, id);
          break;
        case SyncRoute::Changes:
          answer = changes(req, account, id);
          break;
        case SyncRoute::Snapshot:
          answer = snapshot(req, account, id);
          break;
      }
    }
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  }
};

std::expected<std::unique_ptr<SyncTestServer>, std::string> SyncTestServer::start(SyncServerOptions options) {
  auto state = std::make_unique<State>();
  state->options = options;
  if (options.https) {
    state->dir.emplace();
    const auto& dir = state->dir->path();
    {
      std::ofstream ext(dir / "server.ext");
      ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    auto file = [&](const char* name) { return storage::testing::quote((dir / name).string()); };
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the first command makes the CA, the second the server's key and signing
    // request, and the third signs that request with the CA's key. -nodes leaves the keys without
    // a passphrase, so nothing stops to prompt for one.
    const std::string commands[] = {
        "openssl req -x509" + ec + " -keyout " + file("ca.key") + " -out " + file("ca.pem") +
            " -days 2 -subj '/CN=Sync Test CA' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign",
        "openssl req" + ec + " -keyout " + file("server.key") + " -out " + file("server.csr") + " -subj /CN=localhost",
        "openssl x509 -req -in " + file("server.csr") + " -CA " + file("ca.pem") + " -CAkey " + file("ca.key") +
            " -set_serial 2 -days 2 -extfile " + file("server.ext") + " -out " + file("server.pem"),
    };
    for (const auto& command : commands) {
      auto r = storage::testing::run_command(command);
      if (r.exit_code != 0) return std::unexpected("making the test certificates failed: " + r.output);
    }
    state->ca_file = (dir / "ca.pem").string();
    state->server = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
    if (!state->server->is_valid()) return std::unexpected("the HTTPS server did not take the certificate");
  } else {
    state->server = std::make_unique<httplib::Server>();
  }
  // The handlers keep this plain pointer. Moving the unique_ptr into the SyncTestServer at the end
  // does not move the State itself, so the pointer stays good until the destructor has joined the
  // thread.
  State* s = state.get();
  auto route = [s](SyncRoute r) {
    return [s, r](const httplib::Request& req, httplib::Response& res) { s->serve(r, req, res); };
  };
  auto& server = *state->server;
  server.Get("/v1/sync/protocol", route(SyncRoute::Protocol));
  server.Get("/v1/sync/workspaces", route(SyncRoute::Workspaces));
  server.Post("/v1/sync/workspaces", route(SyncRoute::Workspaces));
  server.Post(R"(/v1/sync/workspaces/([^/]+)/push)", route(SyncRoute::Push));
  server.Get(R"(/v1/sync/workspaces/([^/]+)/changes)", route(SyncRoute::Changes));
  server.Get(R"(/v1/sync/workspaces/([^/]+)/snapshot)", route(SyncRoute::Snapshot));
  // Takes the lock for the request id's counter. These requests are not recorded, so a call to a
  // wrong path does not appear in requests().
  auto unknown = [s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(s->mutex);
    res.status = 404;
    res.set_content(envelope("not_found", "no such route", s->request_id(), std::nullopt), "application/json");
  };
  // httplib tries handlers in the order they were registered, so the account routes have to come
  // before the catch-all patterns below, which would otherwise answer for them.
  if (options.account_routes) s->add_account_routes(server);
  server.Get(".*", unknown);
  server.Post(".*", unknown);
  server.Put(".*", unknown);
  server.Delete(".*", unknown);
  if (options.port != 0) {
    if (!server.bind_to_port("127.0.0.1", options.port))
      return std::unexpected("port " + std::to_string(options.port) + " on 127.0.0.1 is taken");
    state->port = options.port;
  } else {
    state->port = server.bind_to_any_port("127.0.0.1");
  }
  if (state->port <= 0) return std::unexpected("no free loopback port");
  // The socket is already bound, so the port is known and binding errors have been returned.
  // Waiting for is_running() matters for the destructor: stop() has no effect on a server whose
  // loop has not begun, and join() could then wait for ever.
  state->thread = std::thread([s] { s->server->listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<SyncTestServer>(new SyncTestServer(std::move(state)));
}

SyncTestServer::SyncTestServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Stalled handlers are released first, since the listening thread ends only after its workers have
// finished. Joining before the State is destroyed keeps handlers from using it once it is gone.
SyncTestServer::~SyncTestServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->released.notify_all();
  state_->server->stop();
  state_->thread.join();
}

std::string SyncTestServer::base_url() const {
  return std::string(state_->options.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

std::string SyncTestServer::ca_file() const { return state_->ca_file; }

void SyncTestServer::grant(std::string token, std::string account_id) {
  std::lock_guard lock(state_->mutex);
  state_->tokens[std::move(token)] = std::move(account_id);
}

void SyncTestServer::revoke(std::string_view token) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->tokens.find(token); it != state_->tokens.end()) state_->tokens.erase(it);
}

// Changes only what the protocol route declares. The other routes go on accepting
// sync::kProtocolVersion alone, so a test can declare versions the server does not in fact serve.
void SyncTestServer::declare_protocol(std::vector<std::uint32_t> versions, std::vector<std::string> features) {
  std::lock_guard lock(state_->mutex);
  state_->versions = std::move(versions);
  state_->features = std::move(features);
}

std::string SyncTestServer::add_workspace(std::string_view account_id, std::string_view root_entity_id) {
  std::lock_guard lock(state_->mutex);
  return state_->create(account_id, root_entity_id).id;
}

std::optional<std::int64_t> SyncTestServer::current_cursor(std::string_view cloud_workspace_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->workspaces.find(cloud_workspace_id);
  if (it == state_->workspaces.end()) return std::nullopt;
  return it->second.cursor;
}

// The mark never goes back and never passes the current cursor. With the cursor at 5 and the mark
// at 2, `through` 9 sets it to 5, while `through` 1 leaves it at 2.
void SyncTestServer::compact_changes(std::string_view cloud_workspace_id, std::int64_t through) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->workspaces.find(cloud_workspace_id); it != state_->workspaces.end())
    it->second.compacted = std::max(it->second.compacted, std::min(through, it->second.cursor));
}

// The entry is kept and only marked, so that find() can tell a deleted workspace from an unknown
// one.
void SyncTestServer::delete_workspace(std::string_view cloud_workspace_id) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->workspaces.find(cloud_workspace_id); it != state_->workspaces.end()) it->second.deleted = true;
}

std::optional<std::int64_t> SyncTestServer::append_change(std::string_view cloud_workspace_id, const RemoteEdit& edit) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->workspaces.find(cloud_workspace_id);
  if (it == state_->workspaces.end()) return std::nullopt;
  Workspace& w = it->second;
  Entity e;
  e.type = edit.entity_type;
  e.id = edit.entity_id;
  e.parent = edit.parent_entity_id;
  e.schema = edit.payload_schema_version;
  e.deleted = edit.payload_json.empty();
  if (!e.deleted) {
    // Decoded before anything is changed, so a payload that fails leaves the workspace and its
    // cursor as they were.
    auto payload = sync::decode_json_body(edit.payload_json);
    if (!payload) return std::nullopt;
    e.payload = as_written(*payload);
  }
  auto current = w.entities.find(std::pair{e.type, e.id});
  // No base version is asked for: the edit follows whatever is there, a deleted entity included.
  // The operation id goes into the log but not into `applied`, so a later push with the same id is
  // not taken for a repeat.
  e.version = (current == w.entities.end() ? 0 : current->second.version) + 1;
  return record_change(w, std::move(e), edit.operation_id);
}

void SyncTestServer::fault(SyncRoute route, SyncFault fault, int times) {
  // Zero must be turned away here, because take_fault counts down positive numbers only and an
  // entry with 0 would answer every request of the route.
  if (times == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->faults[route].emplace_back(std::move(fault), times);
}

void SyncTestServer::reject_operation(std::string operation_id, std::string error_code) {
  std::lock_guard lock(state_->mutex);
  state_->rejected[std::move(operation_id)] = std::move(error_code);
}

// Also drops the operations named by reject_operation. Sessions, workspaces and recorded requests
// stay.
void SyncTestServer::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
  state_->rejected.clear();
}

// Returns a copy made under the lock, so the test can go through it while more requests arrive.
std::vector<SyncRequestSeen> SyncTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

}  // namespace ostrel::testing
