/*
 * Turns API collections, folders and requests into JSON values and reads them back. Each writer
 * inserts its keys into an ordered object in a fixed order, and the matching reader hands the same
 * names in the same order to detail::read_strict, with a callback that ties each key to a struct
 * field. A key renamed or added therefore has to change in three places: the writer, the reader's
 * name list and its callback. Parent ids are carried as they stand; nothing here checks that they
 * name an existing record.
 */
#include <utility>

#include "ostrel/core/models/record_io.hpp"
#include "workspace_bundle/record_util.hpp"
#include "workspace_bundle/schema.hpp"

namespace ostrel::bus::workspace_bundle::schema {

using json::RecordReader;
using json::Value;

Value to_json(const ApiCollectionRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  out.insert("name", Value(r.name));
  // An absent description keeps its key: id "c1", name "Users" and no description give
  // {"id":"c1","name":"Users","description":null}.
  out.insert("description", core::models::json_or_null(r.description));
  return out;
}

Value to_json(const ApiFolderRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  out.insert("collectionId", Value(r.collection_id));
  out.insert("parentFolderId", core::models::json_or_null(r.parent_folder_id));
  out.insert("name", Value(r.name));
  out.insert("sortOrder", Value(r.sort_order));
  return out;
}

Value to_json(const ApiRequestRecord& r) {
  Value out = Value::ordered_object();
  out.insert("id", Value(r.id));
  out.insert("collectionId", Value(r.collection_id));
  out.insert("parentFolderId", core::models::json_or_null(r.parent_folder_id));
  out.insert("name", Value(r.name));
  out.insert("sortOrder", Value(r.sort_order));
  // Goes out as a JSON string, not a nested object: the text {"a":1} becomes "{\"a\":1}". It is
  // not parsed here, so malformed text is not noticed at this point; settingsJson is treated the
  // same way.
  out.insert("authJson", Value(r.auth_json));
  out.insert("method", Value(r.method));
  out.insert("url", Value(r.url));
  out.insert("headers", core::models::to_json_array(r.headers));
  out.insert("query", core::models::to_json_array(r.query));
  out.insert("body", core::models::json_or_null(r.body));
  out.insert("bodyKind", Value(r.body_kind));
  out.insert("settingsJson", Value(r.settings_json));
  out.insert("preRequestScript", core::models::json_or_null(r.pre_request_script));
  out.insert("postResponseScript", core::models::json_or_null(r.post_response_script));
  out.insert("scriptSchemaVersion", Value(r.script_schema_version));
  return out;
}

json::ReadStatus from_json(const Value& v, ApiCollectionRecord& out) {
  // The name order matters as well as the spelling, because the array form is matched by position:
  // ["c1","Users",null] reads as id, name and no description.
  return detail::read_strict(v, "ApiCollectionRecord", {"id", "name", "description"}, out,
                             [](ApiCollectionRecord& s, RecordReader& r) {
                               r.required("id", s.id);
                               r.required("name", s.name);
                               r.optional("description", s.description);
                             });
}

json::ReadStatus from_json(const Value& v, ApiFolderRecord& out) {
  return detail::read_strict(v, "ApiFolderRecord", {"id", "collectionId", "parentFolderId", "name", "sortOrder"}, out,
                             [](ApiFolderRecord& s, RecordReader& r) {
                               r.required("id", s.id);
                               r.required("collectionId", s.collection_id);
                               r.optional("parentFolderId", s.parent_folder_id);
                               r.required("name", s.name);
                               r.required("sortOrder", s.sort_order);
                             });
}

json::ReadStatus from_json(const Value& v, ApiRequestRecord& out) {
  return detail::read_strict(
      v, "ApiRequestRecord",
      {"id", "collectionId", "parentFolderId", "name", "sortOrder", "authJson", "method", "url", "headers", "query",
       "body", "bodyKind", "settingsJson", "preRequestScript", "postResponseScript", "scriptSchemaVersion"},
      out, [](ApiRequestRecord& s, RecordReader& r) {
        r.required("id", s.id);
        r.required("collectionId", s.collection_id);
        r.optional("parentFolderId", s.parent_folder_id);
        r.required("name", s.name);
        r.required("sortOrder", s.sort_order);
        r.required("authJson", s.auth_json);
        r.required("method", s.method);
        r.required("url", s.url);
        // Required even when there are no rows: an empty list has to be given as [], while body or
        // a script may be left out.
        r.required("headers", s.headers);
        r.required("query", s.query);
        r.optional("body", s.body);
        r.required("bodyKind", s.body_kind);
        r.required("settingsJson", s.settings_json);
        r.optional("preRequestScript", s.pre_request_script);
        r.optional("postResponseScript", s.post_response_script);
        // Must be present, but its value is not compared with a supported version here.
        r.required("scriptSchemaVersion", s.script_schema_version);
      });
}

}  // namespace ostrel::bus::workspace_bundle::schema
