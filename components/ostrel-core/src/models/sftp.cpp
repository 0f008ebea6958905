#include "ostrel/core/models/sftp.hpp"

#include "models/conn_records_util.hpp"

namespace ostrel::core::models {

using json::RecordReader;
using json::Value;

Value to_json(const SftpFileEntry& v) {
  Value o = Value::ordered_object();
  o.insert("name", v.name);
  o.insert("path", v.path);
  o.insert("kind", v.kind);
  o.insert("size", v.size);
  o.insert("modifiedAt", json_or_null(v.modified_at));
  o.insert("permissions", json_or_null(v.permissions));
  o.insert("linkTarget", json_or_null(v.link_target));
  return o;
}

Value to_json(const SftpDirectoryListing& v) {
  Value o = Value::ordered_object();
  o.insert("workspaceId", v.workspace_id);
  o.insert("sessionId", v.session_id);
  o.insert("connectionId", v.connection_id);
  o.insert("path", v.path);
  o.insert("entries", to_json_array(v.entries));
  return o;
}

Value to_json(const SftpOpenResult& v) {
  Value o = Value::ordered_object();
  o.insert("workspaceId", v.workspace_id);
  o.insert("sessionId", v.session_id);
  o.insert("connectionId", v.connection_id);
  o.insert("homePath", v.home_path);
  return o;
}

Value to_json(const SftpTransferState& v) {
  Value o = Value::ordered_object();
  o.insert("transferId", v.transfer_id);
  o.insert("workspaceId", v.workspace_id);
  o.insert("sessionId", v.session_id);
  o.insert("connectionId", v.connection_id);
  o.insert("direction", v.direction);
  o.insert("localPath", v.local_path);
  o.insert("remotePath", v.remote_path);
  o.insert("transferredBytes", v.transferred_bytes);
  o.insert("totalBytes", v.total_bytes);
  o.insert("bytesPerSecond", v.bytes_per_second);
  o.insert("status", v.status);
  o.insert("error", json_or_null(v.error));
  o.insert("startedAt", v.started_at);
  o.insert("finishedAt", json_or_null(v.finished_at));
  return o;
}

std::string sftp_transfer_message(const SftpTransferState& v) { return json::to_string(to_json(v)); }

json::ReadStatus from_json(const Value& v, SftpSessionInput& out) {
  return read_record(v, "SftpSessionInput", {"workspaceId", "sessionId"}, out,
                     [](SftpSessionInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("sessionId", t.session_id);
                     });
}

json::ReadStatus from_json(const Value& v, SftpPathInput& out) {
  return read_record(v, "SftpPathInput", {"workspaceId", "sessionId", "path"}, out,
                     [](SftpPathInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("sessionId", t.session_id);
                       r.required("path", t.path);
                     });
}

json::ReadStatus from_json(const Value& v, SftpRenameInput& out) {
  return read_record(v, "SftpRenameInput", {"workspaceId", "sessionId", "oldPath", "newPath"}, out,
                     [](SftpRenameInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("sessionId", t.session_id);
                       r.required("oldPath", t.old_path);
                       r.required("newPath", t.new_path);
                     });
}

json::ReadStatus from_json(const Value& v, SftpDeleteInput& out) {
  return read_record(v, "SftpDeleteInput", {"workspaceId", "sessionId", "path", "isDirectory"}, out,
                     [](SftpDeleteInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("sessionId", t.session_id);
                       r.required("path", t.path);
                       r.required("isDirectory", t.is_directory);
                     });
}

json::ReadStatus from_json(const Value& v, SftpTransferInput& out) {
  return read_record(v, "SftpTransferInput", {"workspaceId", "sessionId", "localPath", "remotePath", "overwrite"}, out,
                     [](SftpTransferInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("sessionId", t.session_id);
                       r.required("localPath", t.local_path);
                       r.required("remotePath", t.remote_path);
                       r.defaulted("overwrite", t.overwrite);
                     });
}

json::ReadStatus from_json(const Value& v, SftpCancelTransferInput& out) {
  return read_record(v, "SftpCancelTransferInput", {"workspaceId", "transferId"}, out,
                     [](SftpCancelTransferInput& t, RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("transferId", t.transfer_id);
                     });
}

}  // namespace ostrel::core::models
