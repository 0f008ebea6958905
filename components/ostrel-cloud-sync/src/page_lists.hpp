// The lists of an external apply page, one per entity kind, walked in the page's order.
#pragma once

#include <cstddef>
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

// fn(list) on the page's list of the kind `type`: the lists stand in the kinds' order.
template <class Fn>
void with_list_of(ExternalApplyPage& page, SyncEntityType type, Fn&& fn) {
  static_assert(std::tuple_size_v<decltype(kPageLists)> == static_cast<std::size_t>(SyncEntityType::SshTaskStep) + 1);
  std::size_t index = 0;
  std::apply([&](auto... list) { ((index++ == static_cast<std::size_t>(type) ? (void)fn(page.*list) : void()), ...); },
             kPageLists);
}

}  // namespace ostrel::sync::detail
