// The lists of an external apply page, one per entity kind, walked in the page's order.
#pragma once

#include <tuple>

#include "ostrel/core/domain.hpp"
#include "ostrel/sync/entity.hpp"

namespace ostrel::sync::detail {

using core::domain::ExternalApplyPage;

inline constexpr auto kPageLists = std::tuple{&ExternalApplyPage::workspaces,
                                              &ExternalApplyPage::connections,
                                              &ExternalApplyPage::workspace_variables,
                                              &ExternalApplyPage::workspace_environments,
                                              &ExternalApplyPage::workspace_environment_variables,
                                              &ExternalApplyPage::api_collections,
                                              &ExternalApplyPage::api_folders,
                                              &ExternalApplyPage::api_requests,
                                              &ExternalApplyPage::ssh_tasks,
                                              &ExternalApplyPage::ssh_task_steps};

// fn(list) on each list of the page, in the page's order.
template <class Page, class Fn>
void for_each_list(Page& page, Fn&& fn) {
  std::apply([&](auto... list) { (fn(page.*list), ...); }, kPageLists);
}

// fn(to, from) on the lists of the same kind of two pages, in the page's order.
template <class Fn>
void for_each_list_pair(ExternalApplyPage& to, ExternalApplyPage& from, Fn&& fn) {
  std::apply([&](auto... list) { (fn(to.*list, from.*list), ...); }, kPageLists);
}

// fn(list) on the page's list of the kind `type`.
template <class Fn>
void with_list_of(ExternalApplyPage& page, SyncEntityType type, Fn&& fn) {
  switch (type) {
    case SyncEntityType::Workspace:
      return fn(page.workspaces);
    case SyncEntityType::Connection:
      return fn(page.connections);
    case SyncEntityType::WorkspaceVariable:
      return fn(page.workspace_variables);
    case SyncEntityType::WorkspaceEnvironment:
      return fn(page.workspace_environments);
    case SyncEntityType::WorkspaceEnvironmentVariable:
      return fn(page.workspace_environment_variables);
    case SyncEntityType::ApiCollection:
      return fn(page.api_collections);
    case SyncEntityType::ApiFolder:
      return fn(page.api_folders);
    case SyncEntityType::ApiRequest:
      return fn(page.api_requests);
    case SyncEntityType::SshTask:
      return fn(page.ssh_tasks);
    case SyncEntityType::SshTaskStep:
      return fn(page.ssh_task_steps);
  }
}

}  // namespace ostrel::sync::detail
