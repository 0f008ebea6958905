#include "ostrel/core/models/ssh_task.hpp"

#include "ostrel/core/record_row.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::core::models {

using json::Value;

// ---------------------------------------------------------------- field readers

json::ReadStatus ssh_task_fields::read_any(const Value& v, Value& out) {
  out = v;
  return {};
}

// ---------------------------------------------------------------- step configurations

// The writers give sorted objects, as the stored configuration text is canonical.
Value to_json(const SshTaskCommandConfig& v) { return record::write_json(v).sorted(); }
Value to_json(const SshTaskUploadConfig& v) { return record::write_json(v).sorted(); }
Value to_json(const SshTaskDownloadConfig& v) { return record::write_json(v).sorted(); }

std::string stored_step_config_text(const Value& config) { return json::to_canonical_string(config); }

// ---------------------------------------------------------------- tasks, steps and runs

Result<SshTask> SshTask::from_row(const sqlite::Row& row) { return record::read_row<SshTask>(row); }

Result<SshTaskLocalBinding> SshTaskLocalBinding::from_row(const sqlite::Row& row) {
  return record::read_row<SshTaskLocalBinding>(row);
}

Result<SshTaskRun> SshTaskRun::from_row(const sqlite::Row& row) { return record::read_row<SshTaskRun>(row); }

namespace {

// A JSON object whose values are all strings.
json::ReadStatus read_string_map(const Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> tmp;
  for (const json::Member& m : v.as_object()) {
    std::string s;
    if (auto r = json::read(m.value, s); !r) return r;
    tmp.insert_or_assign(m.key, std::move(s));
  }
  out = std::move(tmp);
  return {};
}

}  // namespace

json::ReadStatus from_json(const Value& v, SshTaskRunInput& out) {
  return read_record(v, "SshTaskRunInput", {"workspaceId", "taskId", "connectionId", "inputs", "secretInputNames"}, out,
                     [](SshTaskRunInput& t, json::RecordReader& r) {
                       r.required("workspaceId", t.workspace_id);
                       r.required("taskId", t.task_id);
                       r.optional("connectionId", t.connection_id);
                       r.custom("inputs", json::RecordReader::Presence::Defaulted,
                                [&t](const Value& v) { return read_string_map(v, t.inputs); });
                       r.defaulted("secretInputNames", t.secret_input_names);
                     });
}

// ---------------------------------------------------------------- transfer rates

std::uint64_t saturate_u64(double v) noexcept {
  // 2^64 is exact as a double; every double below it converts without overflow.
  constexpr double kTwoPow64 = 18446744073709551616.0;
  if (!(v > 0)) return 0;  // NaN and non-positive values
  if (v >= kTwoPow64) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

std::uint64_t transfer_bytes_per_second(std::uint64_t bytes, double elapsed_seconds) noexcept {
  if (!(elapsed_seconds >= 0.001)) elapsed_seconds = 0.001;
  return saturate_u64(static_cast<double>(bytes) / elapsed_seconds);
}

}  // namespace ostrel::core::models
