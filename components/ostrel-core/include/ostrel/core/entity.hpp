// Entities described once. An entity (an SSH connection, a database connection...) is several
// structs: the reply and the input of its commands, its stored row, its snapshot, its bundle
// record... Each is a view of the entity, and the entity's fields are listed once, in a file
// `ostrel/core/entities/NAME.def`, one line a field:
//
//   OSTREL_FIELD(key_path, "keyPath", (std::optional<std::string>), (null), (reply)(config, .left_out_when_absent()))
//
// that is: the member, its JSON key, its C++ type (in parentheses), its initialiser (`= 22`,
// nothing, or `(null)`: an optional member is left out of the JSON when absent unless its line
// is marked `(null)`, as the lines written before that default are) and the views that carry
// it, each with the refinements of its record::Field there (ostrel/core/record.hpp). A field
// whose type or member differs between views is one line per form, in views of its own. A
// view's struct has its fields in the file's order.
//
// A struct takes its members from the file, and its description is written from it:
//
//   struct SshConnection {
//   #define OSTREL_ENTITY_MEMBERS reply
//   #include "ostrel/core/entities/ssh_connection.def"
//   };
//   #define OSTREL_ENTITY_DESCRIPTION reply, SshConnection, "SshConnection", record::Forms::Write
//   #include "ostrel/core/entities/ssh_connection.def"
//
// OSTREL_ENTITY_DESCRIPTION is the view, the struct, the record's name and its forms; the
// description's refinements (`.page_input()`...) go into OSTREL_ENTITY_THEN, defined before
// the include. A record whose only form is the row (Forms::Row) keys its fields by their
// members: a stored row, whose columns are the members' names. The include undefines the
// macros of its use.
//
// A struct that carries only its members, its methods' declarations and a defaulted equality
// is written whole, with its description, by one use of ostrel/core/entity_record.inc.
//
// The views are named here: a view name that is not listed fails the build where it is used.
#pragma once

// clang-format off

// The views. A struct is generated from the fields of one of them.
#define OSTREL_ENTITY_VIEW_reply(x) x  // what a command replies: the model
#define OSTREL_ENTITY_VIEW_input(x) x  // the argument of a save or test
#define OSTREL_ENTITY_VIEW_config(x) x  // the device-local settings kept as stored JSON text
#define OSTREL_ENTITY_VIEW_storage(x) x  // the normalised values of a save
#define OSTREL_ENTITY_VIEW_endpoint(x) x  // where a connection goes, after its driver's rules
#define OSTREL_ENTITY_VIEW_current(x) x  // the stored values a save compares against
#define OSTREL_ENTITY_VIEW_row(x) x  // the stored row, as the commands read it
#define OSTREL_ENTITY_VIEW_summary(x) x  // the few columns of a row a list shows
#define OSTREL_ENTITY_VIEW_synced_row(x) x  // the stored row, as the snapshot and the external apply read it
#define OSTREL_ENTITY_VIEW_external(x) x  // the values an external change writes, after the rules
// The records around a live session, a transfer or a run.
#define OSTREL_ENTITY_VIEW_ref(x) x  // the ids that name one record: the argument of a close, cancel...
#define OSTREL_ENTITY_VIEW_connect(x) x  // the argument that opens a session
#define OSTREL_ENTITY_VIEW_resize(x) x  // the argument that resizes a terminal
#define OSTREL_ENTITY_VIEW_event(x) x  // an event of a live session or a run
#define OSTREL_ENTITY_VIEW_log(x) x  // a session's exported log
#define OSTREL_ENTITY_VIEW_query(x) x  // the filter of a listing or a cleanup
#define OSTREL_ENTITY_VIEW_result(x) x  // what an operation replies besides the record itself
#define OSTREL_ENTITY_VIEW_listing(x) x  // a listing of what a record holds
#define OSTREL_ENTITY_VIEW_rename(x) x  // the argument of a rename
#define OSTREL_ENTITY_VIEW_remove(x) x  // the argument of a delete
#define OSTREL_ENTITY_VIEW_reorder(x) x  // the argument of a reorder
#define OSTREL_ENTITY_VIEW_command(x) x  // the configuration of a command step
#define OSTREL_ENTITY_VIEW_upload(x) x  // the configuration of an upload step
#define OSTREL_ENTITY_VIEW_download(x) x  // the configuration of a download step
#define OSTREL_ENTITY_VIEW_settings(x) x  // the kind's settings in a snapshot, sync payload or bundle
#define OSTREL_ENTITY_VIEW_local(x) x  // the device-local fields a bundle lists
#define OSTREL_ENTITY_VIEW_snapshot(x) x  // the snapshot a change sends
#define OSTREL_ENTITY_VIEW_upsert(x) x  // an external change applied here
#define OSTREL_ENTITY_VIEW_payload(x) x  // the sync payload
#define OSTREL_ENTITY_VIEW_bundle(x) x  // the portable record of a workspace bundle
#define OSTREL_ENTITY_VIEW_exchange(x) x  // the normalised tree of a collection import or export
#define OSTREL_ENTITY_VIEW_env_reply(x) x  // the reply of an environment's variable
#define OSTREL_ENTITY_VIEW_env_snapshot(x) x  // the snapshot of an environment's variable
#define OSTREL_ENTITY_VIEW_env_upsert(x) x  // an external change of an environment's variable
#define OSTREL_ENTITY_VIEW_env_bundle(x) x  // an environment's variable in a bundle

// The views of a database's statements and tables (database_query.def, database_table.def);
// their inputs are `input`, a statement's result `reply`. A struct that is only its view's
// members is declared and described by one include (ostrel/core/entity_record.inc).
#define OSTREL_ENTITY_VIEW_script(x) x  // a script run's own keys
#define OSTREL_ENTITY_VIEW_result_column(x) x  // a column of a statement's result
#define OSTREL_ENTITY_VIEW_safety(x) x  // how a statement was classified and confirmed
#define OSTREL_ENTITY_VIEW_statement(x) x  // one statement of a script run
#define OSTREL_ENTITY_VIEW_script_result(x) x  // what a script run returns
#define OSTREL_ENTITY_VIEW_table_column(x) x  // a column of a table
#define OSTREL_ENTITY_VIEW_table(x) x  // a table of a schema listing
#define OSTREL_ENTITY_VIEW_index(x) x  // an index of a table
#define OSTREL_ENTITY_VIEW_foreign_key(x) x  // a foreign key of a table
#define OSTREL_ENTITY_VIEW_capabilities(x) x  // what a server tells of a table
#define OSTREL_ENTITY_VIEW_structure(x) x  // a table's structure
#define OSTREL_ENTITY_VIEW_schema(x) x  // the tables of a connection
#define OSTREL_ENTITY_VIEW_table_ref(x) x  // the table an input names
#define OSTREL_ENTITY_VIEW_browse(x) x  // the request for a page of a table
#define OSTREL_ENTITY_VIEW_browse_result(x) x  // a page of a table
#define OSTREL_ENTITY_VIEW_postgres_column_row(x) x  // a row of a PostgreSQL-family column query
#define OSTREL_ENTITY_VIEW_sqlite_column_row(x) x  // a row of SQLite's column pragma
#define OSTREL_ENTITY_VIEW_export_filter(x) x  // a row filter of a table export
#define OSTREL_ENTITY_VIEW_export_input(x) x  // the request to export a table
#define OSTREL_ENTITY_VIEW_export_result(x) x  // what a table export wrote
#define OSTREL_ENTITY_VIEW_cell(x) x  // a cell of a row edit
#define OSTREL_ENTITY_VIEW_mutation(x) x  // a row edit
#define OSTREL_ENTITY_VIEW_mutation_result(x) x  // what a row edit changed

#define OSTREL_ENTITY_CAT(a, ...) OSTREL_ENTITY_CAT_I(a, __VA_ARGS__)
#define OSTREL_ENTITY_CAT_I(a, ...) a##__VA_ARGS__
#define OSTREL_ENTITY_UNPAREN(...) __VA_ARGS__

// 1 when x starts with a parenthesis, else 0.
#define OSTREL_ENTITY_PROBE ~, 1
#define OSTREL_ENTITY_CHECK(...) OSTREL_ENTITY_CHECK_N(__VA_ARGS__, 0, )
#define OSTREL_ENTITY_CHECK_N(x, n, ...) n
#define OSTREL_ENTITY_IS_PAREN(x) OSTREL_ENTITY_CHECK(OSTREL_ENTITY_IS_PAREN_PROBE x)
#define OSTREL_ENTITY_IS_PAREN_PROBE(...) OSTREL_ENTITY_PROBE

#define OSTREL_ENTITY_IIF(c) OSTREL_ENTITY_CAT(OSTREL_ENTITY_IIF_, c)
#define OSTREL_ENTITY_IIF_0(t, f) f
#define OSTREL_ENTITY_IIF_1(t, f) t

// 1 when a is a view, else 0. A use whose view is unknown fails one static_assert naming it
// (its struct is empty, its walks have no field); a field line naming an unknown view fails one
// in each struct's members, and the field is in none of the unknown view's structs.
#define OSTREL_ENTITY_KNOWN(a) OSTREL_ENTITY_IS_PAREN(OSTREL_ENTITY_VIEW_##a(()))
#define OSTREL_ENTITY_VIEW_ostrel_entity_no_view(x) x  // stands for an unknown view of a use
#define OSTREL_ENTITY_VIEW_OR_NONE(v) OSTREL_ENTITY_IIF(OSTREL_ENTITY_KNOWN(v))(v, ostrel_entity_no_view)
#define OSTREL_ENTITY_USE_CHECK(v) OSTREL_ENTITY_IIF(OSTREL_ENTITY_KNOWN(v))(OSTREL_ENTITY_EAT, OSTREL_ENTITY_NOT_A_VIEW)(v)
#define OSTREL_ENTITY_NOT_A_VIEW(v) \
  static_assert(false, "entity description: '" #v "' is not a view (the views are listed in ostrel/core/entity.hpp)");

// 1 when the views a and b differ, else 0.
#define OSTREL_ENTITY_DIFFERENT(a, b) OSTREL_ENTITY_DIFFERENT_I(a, b)
#define OSTREL_ENTITY_DIFFERENT_I(a, b) \
  OSTREL_ENTITY_IS_PAREN(OSTREL_ENTITY_VIEW_##a(OSTREL_ENTITY_VIEW_##b)(()))

// The refinements of view v in a field's views, in parentheses; nothing when the field is
// not in v. The views are a sequence (a)(b, .refinement())...; v is a macro defined by the use.
#define OSTREL_ENTITY_IN(views) OSTREL_ENTITY_CAT(OSTREL_ENTITY_IN_A views, _END)
#define OSTREL_ENTITY_IN_A(...) OSTREL_ENTITY_IN_ONE(__VA_ARGS__) OSTREL_ENTITY_IN_B
#define OSTREL_ENTITY_IN_B(...) OSTREL_ENTITY_IN_ONE(__VA_ARGS__) OSTREL_ENTITY_IN_A
#define OSTREL_ENTITY_IN_A_END
#define OSTREL_ENTITY_IN_B_END
#define OSTREL_ENTITY_IN_ONE(name, ...) OSTREL_ENTITY_IN_ONE_I(name, OSTREL_ENTITY_VIEW_NOW, __VA_ARGS__)
#define OSTREL_ENTITY_IN_ONE_I(name, now, ...) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_KNOWN(name))(OSTREL_ENTITY_IN_KNOWN, OSTREL_ENTITY_IN_UNKNOWN)(name, now, __VA_ARGS__)
#define OSTREL_ENTITY_IN_KNOWN(name, now, ...) OSTREL_ENTITY_IIF(OSTREL_ENTITY_DIFFERENT(name, now))(, (__VA_ARGS__))
#define OSTREL_ENTITY_IN_UNKNOWN(name, now, ...)

// One static_assert for each unknown view of a field's views (the members' use checks them).
#define OSTREL_ENTITY_CHECK_VIEWS(views) OSTREL_ENTITY_CAT(OSTREL_ENTITY_CHECK_VIEWS_A views, _END)
#define OSTREL_ENTITY_CHECK_VIEWS_A(...) OSTREL_ENTITY_CHECK_VIEW(__VA_ARGS__, ) OSTREL_ENTITY_CHECK_VIEWS_B
#define OSTREL_ENTITY_CHECK_VIEWS_B(...) OSTREL_ENTITY_CHECK_VIEW(__VA_ARGS__, ) OSTREL_ENTITY_CHECK_VIEWS_A
#define OSTREL_ENTITY_CHECK_VIEWS_A_END
#define OSTREL_ENTITY_CHECK_VIEWS_B_END
#define OSTREL_ENTITY_CHECK_VIEW(name, ...) OSTREL_ENTITY_USE_CHECK(name)

// What one field line becomes in each use.
// The initialiser column is `= value`, nothing, or `(null)`: an optional member whose line is
// not marked `(null)` is left out of the JSON when absent and is not among the elements of the
// record's array form (read by position, which keeps the length it has always had); one
// marked `(null)` is written as null and read in its place (the lines written before that
// default); a view's refinement may say otherwise.
#define OSTREL_ENTITY_MEMBER(m, T, init, in) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(in))(OSTREL_ENTITY_UNPAREN T m OSTREL_ENTITY_INIT(init); OSTREL_ENTITY_EAT in, )
#define OSTREL_ENTITY_EAT(...)
#define OSTREL_ENTITY_INIT(init) OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(init))(OSTREL_ENTITY_EAT, OSTREL_ENTITY_UNPAREN)(init)
#define OSTREL_ENTITY_ABSENT(init) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(init))(OSTREL_ENTITY_EAT, OSTREL_ENTITY_ABSENT_LEFT_OUT)(init)
#define OSTREL_ENTITY_ABSENT_LEFT_OUT(...) .left_out_when_absent_if_optional().not_in_array_if_optional()
#define OSTREL_ENTITY_FIELD(key, column, m, init, in) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(in))( \
      OSTREL_ENTITY_COMMA ::ostrel::core::record::field(kByColumn ? column : key, &R::m) \
      OSTREL_ENTITY_ABSENT(init) OSTREL_ENTITY_UNPAREN in, )
#define OSTREL_ENTITY_COMMA ,

// The head of a description: view, struct, the record's name, its forms. The description is a
// template of a defaulted parameter, so that only a translation unit that uses a record
// instantiates its fields (most read many headers of records and use few); a refinement with
// template arguments is written `.template page_extends<T>()`.
#define OSTREL_ENTITY_FIRST(...) OSTREL_ENTITY_FIRST_I(__VA_ARGS__, )
#define OSTREL_ENTITY_FIRST_I(first, ...) first
#define OSTREL_ENTITY_OPEN(...) OSTREL_ENTITY_OPEN_I(__VA_ARGS__)
#define OSTREL_ENTITY_OPEN_I(view, T, name, forms) \
  template <class R = T> \
  constexpr auto record_description(std::type_identity<T>) { \
    [[maybe_unused]] constexpr bool kByColumn = (forms) == ::ostrel::core::record::Forms::Row; \
    return ::ostrel::core::record::describe<R>(name, forms

// clang-format on

// clang-format off
// The views of sync's records (entities/sync_change.def, sync_exchange.def, sync_binding.def).
#define OSTREL_ENTITY_VIEW_push_operation(x) x  // a push's operation
#define OSTREL_ENTITY_VIEW_remote_change(x) x  // a pulled change
#define OSTREL_ENTITY_VIEW_snapshot_item(x) x  // an item of a snapshot page
#define OSTREL_ENTITY_VIEW_conflict_details(x) x  // the server's side of a conflict
#define OSTREL_ENTITY_VIEW_operation_details(x) x  // the failed operation an error names
#define OSTREL_ENTITY_VIEW_discarded(x) x  // a local record settling a conflict discards
#define OSTREL_ENTITY_VIEW_blocked(x) x    // a way to settle a conflict that would be refused now
#define OSTREL_ENTITY_VIEW_conflict_view(x) x  // a conflict as its list shows it
#define OSTREL_ENTITY_VIEW_outbox_row(x) x  // a stored outgoing change
#define OSTREL_ENTITY_VIEW_remote_row(x) x  // the stored remote version of an entity
#define OSTREL_ENTITY_VIEW_conflict_row(x) x  // the stored conflict of an entity
#define OSTREL_ENTITY_VIEW_dead_letter(x) x  // a change given up, as the user sees it
#define OSTREL_ENTITY_VIEW_diagnostic(x) x  // a diagnostics row
#define OSTREL_ENTITY_VIEW_held(x) x  // a remote record held back
#define OSTREL_ENTITY_VIEW_protocol(x) x  // the protocol versions a server speaks
#define OSTREL_ENTITY_VIEW_cloud_workspace(x) x  // a cloud workspace
#define OSTREL_ENTITY_VIEW_workspace_list(x) x  // the list of cloud workspaces
#define OSTREL_ENTITY_VIEW_create_request(x) x  // the request that creates a cloud workspace
#define OSTREL_ENTITY_VIEW_push_request(x) x  // a push
#define OSTREL_ENTITY_VIEW_push_result(x) x  // the outcome of one pushed operation
#define OSTREL_ENTITY_VIEW_push_response(x) x  // the reply to a push
#define OSTREL_ENTITY_VIEW_changes_page(x) x  // a page of changes
#define OSTREL_ENTITY_VIEW_snapshot_page(x) x  // a page of a snapshot
#define OSTREL_ENTITY_VIEW_error_detail(x) x  // a server's error
#define OSTREL_ENTITY_VIEW_error_envelope(x) x  // the body of a refused reply
#define OSTREL_ENTITY_VIEW_binding(x) x  // a workspace's sync binding
#define OSTREL_ENTITY_VIEW_status(x) x  // a binding's status
#define OSTREL_ENTITY_VIEW_diagnostics(x) x  // a binding's diagnostics
#define OSTREL_ENTITY_VIEW_held_list(x) x  // the held records of a binding
#define OSTREL_ENTITY_VIEW_secret_notice(x) x  // a request whose body secrets a pull left empty
// The views of a flow's records (entities/flow.def).
#define OSTREL_ENTITY_VIEW_flow_action(x) x  // the work of a step or probe
#define OSTREL_ENTITY_VIEW_flow_predicate(x) x  // two values compared
#define OSTREL_ENTITY_VIEW_flow_node_action(x) x  // the node kinds' members
#define OSTREL_ENTITY_VIEW_flow_node_condition(x) x
#define OSTREL_ENTITY_VIEW_flow_node_poll(x) x
#define OSTREL_ENTITY_VIEW_flow_node_wait_until(x) x
#define OSTREL_ENTITY_VIEW_flow_node_wait(x) x
#define OSTREL_ENTITY_VIEW_flow_input(x) x  // an input a flow declares
#define OSTREL_ENTITY_VIEW_flow_step(x) x  // a step
#define OSTREL_ENTITY_VIEW_flow_definition(x) x  // a stored and exchanged flow
#define OSTREL_ENTITY_VIEW_flow_run_input(x) x  // the request that starts a run
#define OSTREL_ENTITY_VIEW_flow_attempt(x) x  // one execution of an action or probe
#define OSTREL_ENTITY_VIEW_flow_step_run(x) x  // a step within a run
#define OSTREL_ENTITY_VIEW_flow_run(x) x  // a run
#define OSTREL_ENTITY_VIEW_flow_run_summary(x) x  // a run in run lists
#define OSTREL_ENTITY_VIEW_flow_run_page(x) x  // a page of runs
#define OSTREL_ENTITY_VIEW_flow_summary(x) x  // a stored flow in lists
#define OSTREL_ENTITY_VIEW_flow_bundle(x) x  // a flow in a workspace bundle
// The views of a workspace bundle's own records (entities/workspace_bundle.def).
#define OSTREL_ENTITY_VIEW_bundle_root(x) x  // the bundle document
#define OSTREL_ENTITY_VIEW_saved_sql_record(x) x  // a saved query in a bundle
#define OSTREL_ENTITY_VIEW_local_path(x) x  // a machine-local path a bundle lists
#define OSTREL_ENTITY_VIEW_api_template(x) x  // a value a bundle's request takes from its template
#define OSTREL_ENTITY_VIEW_bundle_issue(x) x  // an issue of a bundle's preview
#define OSTREL_ENTITY_VIEW_bundle_preview(x) x  // what a bundle's preview reports
// The views of a multipart body's parts (entities/multipart.def).
#define OSTREL_ENTITY_VIEW_multipart_text(x) x  // a text part
#define OSTREL_ENTITY_VIEW_multipart_file(x) x  // a file part
#define OSTREL_ENTITY_VIEW_multipart_runtime(x) x  // the local file of a file part
#define OSTREL_ENTITY_VIEW_picked_file(x) x  // a file chosen in the file dialog
// The views of the signed-in account (entities/account.def).
#define OSTREL_ENTITY_VIEW_device(x) x  // a device of the account
#define OSTREL_ENTITY_VIEW_account_summary(x) x  // the account's profile
#define OSTREL_ENTITY_VIEW_stored_session(x) x  // the session the keychain holds
#define OSTREL_ENTITY_VIEW_desktop_session(x) x  // the answer of a code exchange

// The JSON writers and readers of records, declared for a sequence of them, (A)(B)...:
// `json::Value to_json(const A&);` and `json::ReadStatus from_json(const json::Value&, A&);`
// each, in the namespace of the use.
#define OSTREL_ENTITY_WRITERS(types) OSTREL_ENTITY_CAT(OSTREL_ENTITY_WRITERS_A types, _END)
#define OSTREL_ENTITY_WRITERS_A(T) ::ostrel::core::json::Value to_json(const T&); OSTREL_ENTITY_WRITERS_B
#define OSTREL_ENTITY_WRITERS_B(T) ::ostrel::core::json::Value to_json(const T&); OSTREL_ENTITY_WRITERS_A
#define OSTREL_ENTITY_WRITERS_A_END
#define OSTREL_ENTITY_WRITERS_B_END
#define OSTREL_ENTITY_READERS(types) OSTREL_ENTITY_CAT(OSTREL_ENTITY_READERS_A types, _END)
#define OSTREL_ENTITY_READERS_A(T) \
  ::ostrel::core::json::ReadStatus from_json(const ::ostrel::core::json::Value&, T&); OSTREL_ENTITY_READERS_B
#define OSTREL_ENTITY_READERS_B(T) \
  ::ostrel::core::json::ReadStatus from_json(const ::ostrel::core::json::Value&, T&); OSTREL_ENTITY_READERS_A
#define OSTREL_ENTITY_READERS_A_END
#define OSTREL_ENTITY_READERS_B_END
// The writers and the wire names of enumerations, passed by value: `json::Value to_json(A);`
// and `std::string_view wire_name(A) noexcept;` each.
#define OSTREL_ENTITY_ENUM_WRITERS(types) OSTREL_ENTITY_CAT(OSTREL_ENTITY_ENUM_WRITERS_A types, _END)
#define OSTREL_ENTITY_ENUM_WRITERS_A(T) ::ostrel::core::json::Value to_json(T); OSTREL_ENTITY_ENUM_WRITERS_B
#define OSTREL_ENTITY_ENUM_WRITERS_B(T) ::ostrel::core::json::Value to_json(T); OSTREL_ENTITY_ENUM_WRITERS_A
#define OSTREL_ENTITY_ENUM_WRITERS_A_END
#define OSTREL_ENTITY_ENUM_WRITERS_B_END
#define OSTREL_ENTITY_WIRE_NAMES(types) OSTREL_ENTITY_CAT(OSTREL_ENTITY_WIRE_NAMES_A types, _END)
#define OSTREL_ENTITY_WIRE_NAMES_A(T) ::std::string_view wire_name(T) noexcept; OSTREL_ENTITY_WIRE_NAMES_B
#define OSTREL_ENTITY_WIRE_NAMES_B(T) ::std::string_view wire_name(T) noexcept; OSTREL_ENTITY_WIRE_NAMES_A
#define OSTREL_ENTITY_WIRE_NAMES_A_END
#define OSTREL_ENTITY_WIRE_NAMES_B_END
// Defines the writers and readers OSTREL_ENTITY_WRITERS and OSTREL_ENTITY_READERS declare as
// walks of the records' descriptions (record::write_json, record::read_json).
#define OSTREL_ENTITY_JSON_WALKS(types) OSTREL_ENTITY_CAT(OSTREL_ENTITY_JSON_WALKS_A types, _END)
#define OSTREL_ENTITY_JSON_WALKS_A(T) OSTREL_ENTITY_JSON_WALK(T) OSTREL_ENTITY_JSON_WALKS_B
#define OSTREL_ENTITY_JSON_WALKS_B(T) OSTREL_ENTITY_JSON_WALK(T) OSTREL_ENTITY_JSON_WALKS_A
#define OSTREL_ENTITY_JSON_WALKS_A_END
#define OSTREL_ENTITY_JSON_WALKS_B_END
#define OSTREL_ENTITY_JSON_WALK(T) \
  ::ostrel::core::json::Value to_json(const T& v) { return ::ostrel::core::record::write_json(v); } \
  ::ostrel::core::json::ReadStatus from_json(const ::ostrel::core::json::Value& v, T& out) { \
    return ::ostrel::core::record::read_json(v, out); \
  }

// A copy between two views, from the same lines:
//
//   #define OSTREL_ENTITY_COPY row, StoredSshConnection, reply, core::models::SshConnection, copy_fields
//   #include "ostrel/core/entities/ssh_connection.def"
//
// (after ostrel/core/record.hpp, for <type_traits>) defines
// `void copy_fields(F&& from, core::models::SshConnection& to)` for a `from` of type
// StoredSshConnection (moved from when it is an rvalue): `to.m = from.m;` for every line that
// lists both views, in the file's order. A field whose type or member differs between the two
// views is two lines and is not copied: the caller converts it.

// clang-format off
#define OSTREL_ENTITY_COPY_FROM_VIEW(...) OSTREL_ENTITY_COPY_FROM_VIEW_I(__VA_ARGS__)
#define OSTREL_ENTITY_COPY_FROM_VIEW_I(from_view, From, to_view, To, name) from_view
#define OSTREL_ENTITY_COPY_TO_VIEW_OF(...) OSTREL_ENTITY_COPY_TO_VIEW_OF_I(__VA_ARGS__)
#define OSTREL_ENTITY_COPY_TO_VIEW_OF_I(from_view, From, to_view, To, name) to_view

// `()` when the views list OSTREL_ENTITY_COPY_TO_VIEW (the target of the copy at hand), else nothing.
#define OSTREL_ENTITY_IN_TO(views) OSTREL_ENTITY_CAT(OSTREL_ENTITY_IN_TO_A views, _END)
#define OSTREL_ENTITY_IN_TO_A(...) OSTREL_ENTITY_IN_TO_ONE(__VA_ARGS__) OSTREL_ENTITY_IN_TO_B
#define OSTREL_ENTITY_IN_TO_B(...) OSTREL_ENTITY_IN_TO_ONE(__VA_ARGS__) OSTREL_ENTITY_IN_TO_A
#define OSTREL_ENTITY_IN_TO_A_END
#define OSTREL_ENTITY_IN_TO_B_END
// An unknown view is in none (its line's member use fails naming it).
#define OSTREL_ENTITY_IN_TO_ONE(name, ...) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_KNOWN(name))(OSTREL_ENTITY_IN_TO_KNOWN, OSTREL_ENTITY_EAT)(name)
#define OSTREL_ENTITY_IN_TO_KNOWN(name) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_DIFFERENT(name, OSTREL_ENTITY_COPY_TO_VIEW))(, ())

// One line of a copy: `from_in` is the field in the source view (OSTREL_ENTITY_IN), `to_in` in the target.
#define OSTREL_ENTITY_COPY_MEMBER(m, from_in, to_in) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(from_in))( \
      OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(to_in))(to.m = static_cast<OstrelEntityFrom&&>(from).m;, ), )

#define OSTREL_ENTITY_COPY_OPEN(...) OSTREL_ENTITY_COPY_OPEN_I(__VA_ARGS__)
#define OSTREL_ENTITY_COPY_OPEN_I(from_view, From, to_view, To, name) \
  template <class OstrelEntityFrom> \
  requires ::std::is_same_v<::std::remove_cvref_t<OstrelEntityFrom>, From> \
  void name(OstrelEntityFrom&& from, To& to) {
// clang-format on

// The columns of a row view, for a select over `connections c` joined with the kind's own
// table `sub` (ssh_connections, database_connections):
//
//   inline constexpr std::string_view kColumns =
//   #define OSTREL_ENTITY_COLUMNS row, kind_column, "c.", "sub."
//   #include "ostrel/core/entities/ssh_connection.def"
//   ;
//
// is "c.id, c.workspace_id, ..., sub.username, ...": the members of the view's lines in the
// file's order (a row's members are its columns), each after the second alias when the line
// also lists the tag view (here `kind_column`), else after the first.
#define OSTREL_ENTITY_VIEW_kind_column(x) x  // a tag: the column is in the kind's own table, not in `connections`

// clang-format off
#define OSTREL_ENTITY_COLUMNS_ARG(n, ...) OSTREL_ENTITY_CAT(OSTREL_ENTITY_COLUMNS_ARG_, n)(__VA_ARGS__)
#define OSTREL_ENTITY_COLUMNS_ARG_0(view, tag, alias, tagged_alias) view
#define OSTREL_ENTITY_COLUMNS_ARG_1(view, tag, alias, tagged_alias) tag
#define OSTREL_ENTITY_COLUMNS_ARG_2(view, tag, alias, tagged_alias) alias
#define OSTREL_ENTITY_COLUMNS_ARG_3(view, tag, alias, tagged_alias) tagged_alias
#define OSTREL_ENTITY_COLUMN(m, in, tagged) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(in))( \
      OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(tagged))( \
          ", " OSTREL_ENTITY_COLUMNS_ARG(3, OSTREL_ENTITY_COLUMNS) #m, \
          ", " OSTREL_ENTITY_COLUMNS_ARG(2, OSTREL_ENTITY_COLUMNS) #m), )
// clang-format on

// The members of a view as a template's arguments:
//
//   template <auto, auto... Members>
//   using FieldsAfter = record_fields::Fields<Members...>;
//   #define OSTREL_ENTITY_MEMBER_LIST mcp_update, SshConnectionInput, FieldsAfter, SshFields
//   #include "ostrel/core/entities/ssh_connection.def"
//
// is `using SshFields = FieldsAfter<0, &SshConnectionInput::name, ...>;`, the members of the
// lines that list the view (here `mcp_update`) in the file's order, each a member of the struct.
// The template takes a 0 before them (a comma stands before each generated member).
#define OSTREL_ENTITY_VIEW_mcp_update(x) x  // a tag: an argument of the MCP tool that updates a saved connection

// clang-format off
#define OSTREL_ENTITY_MEMBER_LIST_ARG(n, ...) OSTREL_ENTITY_CAT(OSTREL_ENTITY_MEMBER_LIST_ARG_, n)(__VA_ARGS__)
#define OSTREL_ENTITY_MEMBER_LIST_ARG_0(view, S, List, name) view
#define OSTREL_ENTITY_MEMBER_LIST_ARG_1(view, S, List, name) S
#define OSTREL_ENTITY_MEMBER_LIST_POINTER(m, in) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(in))( \
      OSTREL_ENTITY_COMMA &OSTREL_ENTITY_MEMBER_LIST_ARG(1, OSTREL_ENTITY_MEMBER_LIST)::m, )
#define OSTREL_ENTITY_MEMBER_LIST_OPEN(...) OSTREL_ENTITY_MEMBER_LIST_OPEN_I(__VA_ARGS__)
#define OSTREL_ENTITY_MEMBER_LIST_OPEN_I(view, S, List, name) \
  using name = List<0
// clang-format on

// A walk over the fields of a view, with the kind's table of each:
//
//   #define OSTREL_ENTITY_WALK external, kind_column, SshSyncedColumns
//   #include "ostrel/core/entities/ssh_connection.def"
//
// is `struct SshSyncedColumns { template <class F, class... S> static void each(F&& f, S&&... s); };`
// whose `each` calls `f(entity::Column{"m", tagged}, s.m...)` for every line that lists the
// view (here `external`), in the file's order; `tagged` when the line also lists the tag. Each
// `s` is any struct with a member of that name, so a struct that lacks a field of the view
// fails the build. The use needs ostrel/core/entity_columns.hpp, which builds the SQL column lists, the bound
// values and the comparison of two structs from such a walk.

// clang-format off
#define OSTREL_ENTITY_WALK_ARG(n, ...) OSTREL_ENTITY_CAT(OSTREL_ENTITY_WALK_ARG_, n)(__VA_ARGS__)
#define OSTREL_ENTITY_WALK_ARG_0(view, tag, name) view
#define OSTREL_ENTITY_WALK_ARG_1(view, tag, name) tag
#define OSTREL_ENTITY_WALK_ARG_2(view, tag, name) name
#define OSTREL_ENTITY_WALK_FIELD(m, in, tagged) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(in))(OSTREL_ENTITY_WALK_CALL, OSTREL_ENTITY_EAT)(m, OSTREL_ENTITY_IS_PAREN(tagged))
#define OSTREL_ENTITY_WALK_CALL(m, tagged) \
  f(::ostrel::core::entity::Column{#m, (tagged) == 1}, static_cast<OstrelEntityS&&>(s).m...);
#define OSTREL_ENTITY_WALK_OPEN(...) OSTREL_ENTITY_WALK_OPEN_I(__VA_ARGS__)
#define OSTREL_ENTITY_WALK_OPEN_I(view, tag, name) \
  struct name { \
    template <class F, class... OstrelEntityS> \
    static void each([[maybe_unused]] F&& f, [[maybe_unused]] OstrelEntityS&&... s) {
// clang-format on
