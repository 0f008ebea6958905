#include "ostrel/core/models/credentials.hpp"

namespace ostrel::core::models {

json::Value to_json(const CredentialMetadata& m) {
  json::Value v = json::Value::ordered_object();
  v.insert("workspaceId", m.workspace_id);
  v.insert("kind", m.kind);
  v.insert("label", m.label);
  v.insert("credentialRef", m.credential_ref);
  return v;
}

json::ReadStatus from_json(const json::Value& v, CredentialMetadata& out) {
  json::RecordReader r(v, "CredentialMetadata", {"workspaceId", "kind", "label", "credentialRef"});
  r.required("workspaceId", out.workspace_id);
  r.required("kind", out.kind);
  r.required("label", out.label);
  r.required("credentialRef", out.credential_ref);
  return r.finish();
}

json::ReadStatus from_json(const json::Value& v, CredentialCreateInput& out) {
  json::RecordReader r(v, "CredentialCreateInput", {"workspaceId", "kind", "label", "secret"});
  r.required("workspaceId", out.workspace_id);
  r.required("kind", out.kind);
  r.required("label", out.label);
  r.required("secret", out.secret);
  return r.finish();
}

json::ReadStatus from_json(const json::Value& v, CredentialRotateInput& out) {
  json::RecordReader r(v, "CredentialRotateInput", {"workspaceId", "credentialRef", "secret"});
  r.required("workspaceId", out.workspace_id);
  r.required("credentialRef", out.credential_ref);
  r.required("secret", out.secret);
  return r.finish();
}

json::ReadStatus from_json(const json::Value& v, CredentialDeleteInput& out) {
  json::RecordReader r(v, "CredentialDeleteInput", {"workspaceId", "credentialRef"});
  r.required("workspaceId", out.workspace_id);
  r.required("credentialRef", out.credential_ref);
  return r.finish();
}

json::ReadStatus from_json(const json::Value& v, CredentialInspectInput& out) {
  json::RecordReader r(v, "CredentialInspectInput", {"workspaceId", "credentialRef"});
  r.required("workspaceId", out.workspace_id);
  r.required("credentialRef", out.credential_ref);
  return r.finish();
}

}  // namespace ostrel::core::models
