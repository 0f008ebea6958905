// Entities described once. An entity (an SSH connection, a database connection...) is several
// structs: the reply and the input of its commands, its stored row, its snapshot, its bundle
// record... Each is a view of the entity, and the entity's fields are listed once, in a file
// `ostrel/core/entities/NAME.def`, one line a field:
//
//   OSTREL_FIELD(key_path, "keyPath", (std::optional<std::string>), , (reply)(input)(config, .left_out_when_absent()))
//
// that is: the member, its JSON key, its C++ type (in parentheses), its initialiser (`= 22`, or
// nothing) and the views that carry it, each with the refinements of its record::Field there
// (ostrel/core/record.hpp). A field whose type or member differs between views is one line per
// form, in views of its own. A view's struct has its fields in the file's order.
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
#define OSTREL_ENTITY_VIEW_synced_row(x) x  // the stored row, as the snapshot and the external apply read it
#define OSTREL_ENTITY_VIEW_external(x) x  // the values an external change writes, after the rules
#define OSTREL_ENTITY_VIEW_settings(x) x  // the kind's settings in a snapshot, sync payload or bundle
#define OSTREL_ENTITY_VIEW_local(x) x  // the device-local fields a bundle lists
#define OSTREL_ENTITY_VIEW_snapshot(x) x  // the snapshot a change sends
#define OSTREL_ENTITY_VIEW_upsert(x) x  // an external change applied here
#define OSTREL_ENTITY_VIEW_payload(x) x  // the sync payload
#define OSTREL_ENTITY_VIEW_bundle(x) x  // the portable record of a workspace bundle
#define OSTREL_ENTITY_VIEW_env_reply(x) x  // the reply of an environment's variable
#define OSTREL_ENTITY_VIEW_env_snapshot(x) x  // the snapshot of an environment's variable
#define OSTREL_ENTITY_VIEW_env_upsert(x) x  // an external change of an environment's variable
#define OSTREL_ENTITY_VIEW_env_bundle(x) x  // an environment's variable in a bundle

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

// 1 when a is a view, else 0: an unknown view puts the field, and the name as an undeclared
// identifier, in every struct.
#define OSTREL_ENTITY_KNOWN(a) OSTREL_ENTITY_IS_PAREN(OSTREL_ENTITY_VIEW_##a(()))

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
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_KNOWN(name))( \
      OSTREL_ENTITY_IIF(OSTREL_ENTITY_DIFFERENT(name, now))(, (__VA_ARGS__)), () ostrel_entity_unknown_view_##name)

// What one field line becomes in each use.
#define OSTREL_ENTITY_MEMBER(m, T, init, in) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(in))(OSTREL_ENTITY_UNPAREN T m init; OSTREL_ENTITY_EAT in, )
#define OSTREL_ENTITY_EAT(...)
#define OSTREL_ENTITY_FIELD(key, column, m, in) \
  OSTREL_ENTITY_IIF(OSTREL_ENTITY_IS_PAREN(in))( \
      OSTREL_ENTITY_COMMA ::ostrel::core::record::field(kByColumn ? column : key, &R::m) OSTREL_ENTITY_UNPAREN in, )
#define OSTREL_ENTITY_COMMA ,

// The head of a description: view, struct, the record's name, its forms.
#define OSTREL_ENTITY_FIRST(...) OSTREL_ENTITY_FIRST_I(__VA_ARGS__, )
#define OSTREL_ENTITY_FIRST_I(first, ...) first
#define OSTREL_ENTITY_OPEN(...) OSTREL_ENTITY_OPEN_I(__VA_ARGS__)
#define OSTREL_ENTITY_OPEN_I(view, T, name, forms) \
  constexpr auto record_description(std::type_identity<T>) { \
    using R = T; \
    [[maybe_unused]] constexpr bool kByColumn = (forms) == ::ostrel::core::record::Forms::Row; \
    return ::ostrel::core::record::describe<R>(name, forms

// clang-format on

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
#define OSTREL_ENTITY_IN_TO_ONE(name, ...) \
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
