// Concurrent calls from two pools on one database file, as when the other program writes too.
#pragma once

#include <gtest/gtest.h>

#include "ostrel/storage/local_db.hpp"
#include "test_support.hpp"

namespace ostrel::storage::testing {

// Runs `threads` threads at once, thread t making call(service, t, i) for i in 0 ... each - 1;
// even threads call `first`, odd ones a second `Service` on its own pool over `file`. Returns how
// many of all the calls returned false.
template <class Service, class Call>
int failed_calls_on_two_pools(const Service& first, const fs::path& file, int threads, int each, const Call& call) {
  auto other_db = LocalDb::connect_path(file);
  if (!other_db) {
    ADD_FAILURE() << other_db.error().message();
    return threads * each;
  }
  const Service second(*other_db);
  return failed_calls(threads, each, [&](int t, int i) { return call(t % 2 == 0 ? first : second, t, i); });
}

}  // namespace ostrel::storage::testing
