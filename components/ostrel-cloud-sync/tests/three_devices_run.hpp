// A seeded run of three devices sharing one workspace, each saving its variables page as a
// person does: the whole list, with a swap of two of its own keys, an add, a delete, a move
// or a new value of its own variables only, and syncs at random between the saves. Nobody
// edits another device's variables, so a conflict or a held record on any device is a fault.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ostrel/bus/workspace_commands.hpp"
#include "ostrel/sync/snapshot.hpp"
#include "sync_pass_fixture.hpp"

namespace ostrel::sync::testing {

struct ThreeDevicesReport {
  int saves = 0;
  int syncs = 0;
  std::vector<std::string> faults;  // empty when the run held
};

// A sync test server and three devices of one account sharing a workspace that device one
// made (with one variable, "host", that nobody edits) and the other two downloaded.
class ThreeDevices {
 public:
  // Empty when the workspace is shared; otherwise what failed.
  std::string start() {
    server_ = start_server();
    if (!server_) return "no sync test server";
    for (const char* name : {"one", "two", "three"})
      devices_.push_back(std::make_unique<Device>(*server_, clock_, name));
    Device& one = *devices_[0];
    const bus::WorkspaceCommands ws(one.bus());
    auto created = ws.create_workspace_with_options("Draft", std::nullopt, std::nullopt);
    if (!created) return "create: " + created.error().message();
    workspace_id_ = created->id;
    const std::string cloud = server_->add_workspace(kAccount, workspace_id_);
    one.bind(workspace_id_, cloud);
    // The workspace's record reaches the cloud with its new name.
    if (!ws.rename_workspace(workspace_id_, "Team space")) return "rename failed";
    core::models::WorkspaceVariableInput host;
    host.key = "host";
    host.value = "example.org";
    if (!ws.workspace_variables_replace(workspace_id_, {host})) return "host failed";
    if (!one.sync(workspace_id_)) return "first sync failed";
    for (std::size_t k = 1; k < devices_.size(); ++k) {
      Device& d = *devices_[k];
      if (!snapshot::download_workspace(d.pass(), d.account(), cloud,
                                        snapshot::DownloadDecision::DownloadToNewWorkspace))
        return "download failed";
    }
    return {};
  }

  std::array<Device*, 3> devices() const { return {devices_[0].get(), devices_[1].get(), devices_[2].get()}; }
  const std::string& workspace_id() const { return workspace_id_; }

 private:
  std::unique_ptr<ostrel::testing::SyncTestServer> server_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::vector<std::unique_ptr<Device>> devices_;
  std::string workspace_id_;
};

class ThreeDevicesRun {
 public:
  ThreeDevicesRun(std::array<Device*, 3> devices, std::string workspace_id, std::uint32_t seed)
      : devices_(devices), ws_(std::move(workspace_id)), rng_(seed) {}

  // Each device adds `per_device` variables of its own at the end of its page and syncs;
  // then every device syncs.
  void seed(int per_device, ThreeDevicesReport& report) {
    for (std::size_t k = 0; k < devices_.size(); ++k) {
      for (int i = 0; i < per_device; ++i) save(k, Edit::AddAtTheEnd, report);
      sync(k, report);
    }
    for (std::size_t k = 0; k < devices_.size(); ++k) sync(k, report);
  }

  // `saves` page saves by random devices, with syncs at random.
  void run(int saves, ThreeDevicesReport& report) {
    for (int step = 0; step < saves && report.faults.size() < 5; ++step) {
      const std::size_t k = pick(devices_.size());
      save(k, Edit::Any, report);
      if (pick(2) == 0) sync(k, report);
      if (pick(3) == 0) sync(pick(devices_.size()), report);
    }
  }

  // Syncs every device until a round changes nothing, and checks that all three hold the same
  // variables in the same order with nothing waiting, held or in conflict.
  void settle(ThreeDevicesReport& report) {
    for (int round = 0; round < 4; ++round)
      for (std::size_t k = 0; k < devices_.size(); ++k) sync(k, report);
    const std::string first = listed(*devices_[0]);
    for (std::size_t k = 0; k < devices_.size(); ++k) {
      Device& d = *devices_[k];
      const std::string who = "device " + std::to_string(k) + ": ";
      if (listed(d) != first) report.faults.push_back(who + listed(d) + "\n  differs from\n" + first);
      if (d.cell("SELECT count(*) FROM cloud_sync_outbox") != "0") report.faults.push_back(who + "changes waiting");
      if (d.cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status <> 'synced'") != "0")
        report.faults.push_back(who + "records not synced");
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string own_key(std::size_t k) { return "d" + std::to_string(k) + "-" + std::to_string(++made_); }

  static bool owns(std::size_t k, const std::string& key) { return key.starts_with("d" + std::to_string(k) + "-"); }

  // The live variables in the page's order; a secret's value stays on its device.
  std::string listed(Device& d) const {
    return d.cell(
        "SELECT group_concat(id || '=' || key || '=' || iif(is_secret, '', value) || '@' || sort_order, ' ') FROM"
        " (SELECT * FROM workspace_variables WHERE deleted_at IS NULL AND workspace_id = '" +
        ws_ + "' ORDER BY sort_order, created_at, id)");
  }

  enum class Edit { Any, AddAtTheEnd };

  void save(std::size_t k, Edit edit, ThreeDevicesReport& report) {
    const bus::WorkspaceCommands ws(devices_[k]->bus());
    auto list = ws.workspace_variables_list(ws_);
    if (!list) {
      report.faults.push_back("list failed: " + list.error().message());
      return;
    }
    std::vector<core::models::WorkspaceVariableInput> inputs;
    for (const auto& v : *list) {
      core::models::WorkspaceVariableInput in;
      in.id = v.id;
      in.key = v.key;
      in.value = v.value;
      in.is_secret = v.is_secret;
      in.is_enabled = v.is_enabled;
      in.description = v.description;
      inputs.push_back(std::move(in));
    }
    std::vector<std::size_t> own;
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (owns(k, inputs[i].key)) own.push_back(i);
    const auto at = [&](std::size_t n) { return static_cast<std::ptrdiff_t>(n); };
    switch (edit == Edit::AddAtTheEnd ? 5 : own.size() < 2 ? 1 : pick(5)) {
      case 0: {  // two of its keys swapped
        const std::size_t a = own[pick(own.size())];
        const std::size_t b = own[pick(own.size())];
        std::swap(inputs[a].key, inputs[b].key);
        break;
      }
      case 1: {  // a new variable somewhere in the list
        core::models::WorkspaceVariableInput in;
        in.key = own_key(k);
        in.value = "new";
        inputs.insert(inputs.begin() + at(pick(inputs.size() + 1)), std::move(in));
        break;
      }
      case 2:  // one of its variables deleted
        inputs.erase(inputs.begin() + at(own[pick(own.size())]));
        break;
      case 3: {  // one of its variables moved two places or more (a move by one place is the
                 // same list as its neighbour's move the other way)
        const std::size_t from = own[pick(own.size())];
        auto moved = inputs[from];
        inputs.erase(inputs.begin() + at(from));
        std::vector<std::size_t> places;
        for (std::size_t to = 0; to <= inputs.size(); ++to)
          if (to + 2 <= from || to >= from + 2) places.push_back(to);
        const std::size_t to = places.empty() ? from : places[pick(places.size())];
        inputs.insert(inputs.begin() + at(to), std::move(moved));
        break;
      }
      case 4:  // a new value
        inputs[own[pick(own.size())]].value = "v" + std::to_string(++made_);
        break;
      default: {  // a new variable at the end
        core::models::WorkspaceVariableInput in;
        in.key = own_key(k);
        in.value = "first";
        inputs.push_back(std::move(in));
        break;
      }
    }
    auto saved = ws.workspace_variables_replace(ws_, inputs);
    if (!saved) report.faults.push_back("save failed: " + saved.error().message());
    if (edit == Edit::Any) ++report.saves;
  }

  void sync(std::size_t k, ThreeDevicesReport& report) {
    Device& d = *devices_[k];
    auto ran = d.sync(ws_);
    ++report.syncs;
    const std::string who = "device " + std::to_string(k) + ": ";
    if (!ran) report.faults.push_back(who + "sync failed: " + std::string(sync_error_code(ran.error())));
    if (d.cell("SELECT count(*) FROM cloud_sync_entity_state WHERE sync_status = 'conflict'") != "0")
      report.faults.push_back(who + "a conflict nobody made: " +
                              d.cell("SELECT group_concat(s.entity_id || ' ' || coalesce(v.key, '?'), ', ') FROM"
                                     " cloud_sync_entity_state s LEFT JOIN workspace_variables v ON v.id = s.entity_id"
                                     " WHERE s.sync_status = 'conflict'"));
    auto held = d.repo().held_remote_entities(kAccount, ws_);
    if (!held || held->count != 0) {
      std::string names;
      if (held)
        for (const auto& h : held->named) names += " " + h.entity_name.value_or(h.entity_id) + " (" + h.reason + ")";
      report.faults.push_back(who + "a record held that does not clash:" + names);
    }
  }

  std::array<Device*, 3> devices_;
  std::string ws_;
  std::mt19937 rng_;
  int made_ = 0;
};

}  // namespace ostrel::sync::testing
