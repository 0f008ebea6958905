// Seeded random sequences of folder and request creates, moves, reorders, duplicates and
// deletes, run through the bus and through an in-memory model of the tree. After every
// step the rows in the database file equal the model and no parent chain loops.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "api_support.hpp"
#include "ostrel/bus/api_commands.hpp"

namespace ostrel::bus::testing {
namespace {

struct Node {
  std::string collection;
  std::optional<std::string> parent;  // folder
  std::int64_t sort = 0;
  bool live = true;
  friend bool operator==(const Node&, const Node&) = default;
};

class TreeModelTest : public ApiCommandTest {
 protected:
  using Tree = std::map<std::string, Node>;

  template <class T>
  T pick(const std::vector<T>& items) {
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
  }
  bool chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(rng) == 0; }

  static std::vector<std::string> live_ids(const Tree& tree) {
    std::vector<std::string> out;
    for (const auto& [id, n] : tree) {
      if (n.live) out.push_back(id);
    }
    return out;
  }
  static std::vector<std::string> siblings(const Tree& tree, const std::string& collection,
                                           const std::optional<std::string>& parent) {
    std::vector<std::pair<std::int64_t, std::string>> found;
    for (const auto& [id, n] : tree) {
      if (n.live && n.collection == collection && n.parent == parent) found.emplace_back(n.sort, id);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }
  static std::int64_t next_sort(const Tree& tree, const std::string& collection,
                                const std::optional<std::string>& parent) {
    std::int64_t next = 0;
    for (const auto& [id, n] : tree) {
      if (n.live && n.collection == collection && n.parent == parent) next = std::max(next, n.sort + 1);
    }
    return next;
  }
  // The folder and every folder below it, deleted ones included.
  std::set<std::string> subtree(const std::string& root) const {
    std::set<std::string> out{root};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [id, n] : folders) {
        if (n.parent && out.contains(*n.parent) && out.insert(id).second) grew = true;
      }
    }
    return out;
  }
  std::optional<std::string> random_level(const std::string& collection) {
    std::vector<std::string> in;
    for (const auto& id : live_ids(folders)) {
      if (folders[id].collection == collection) in.push_back(id);
    }
    if (in.empty() || chance(2)) return std::nullopt;
    return pick(in);
  }

  Tree read(const std::string& table) {
    Tree out;
    auto rows = db->query("SELECT id, collection_id, parent_folder_id, sort_order, deleted_at IS NULL AS live FROM " +
                              table + " WHERE workspace_id = ?1",
                          {Param(main_id)});
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& row : *rows) {
      Node n;
      n.collection = *row.text("collection_id");
      n.parent = *row.opt_text("parent_folder_id");
      n.sort = *row.i64("sort_order");
      n.live = *row.boolean("live");
      out[*row.text("id")] = n;
    }
    return out;
  }

  void check(const std::string& step) {
    SCOPED_TRACE(step);
    const Tree db_folders = read("api_collection_folders");
    const Tree db_requests = read("api_requests");
    EXPECT_EQ(db_folders, folders);
    EXPECT_EQ(db_requests, requests);
    for (const auto& [id, n] : db_folders) {
      std::set<std::string> seen{id};
      for (auto up = n.parent; up; up = db_folders.at(*up).parent) {
        ASSERT_TRUE(seen.insert(*up).second) << "parent chain of " << id << " loops";
      }
      if (n.live && n.parent) {
        EXPECT_TRUE(db_folders.at(*n.parent).live);
        EXPECT_EQ(db_folders.at(*n.parent).collection, n.collection);
      }
    }
    for (const auto& [id, n] : db_requests) {
      if (n.live && n.parent) {
        EXPECT_TRUE(db_folders.at(*n.parent).live);
        EXPECT_EQ(db_folders.at(*n.parent).collection, n.collection);
      }
    }
  }

  // One random step; returns its description.
  std::string step() {
    const int op = std::uniform_int_distribution<int>(0, 10)(rng);
    const std::string coll = pick(collections);
    if (op <= 1 || (op == 4 && live_ids(folders).empty())) {
      auto parent = random_level(coll);
      const std::int64_t sort = next_sort(folders, coll, parent);
      std::optional<std::string_view> p;
      if (parent) p = *parent;
      auto made = bus::ApiCommands(*b).api_collection_folder_create(main_id, coll, p, "f");
      EXPECT_TRUE(made) << failure(made);
      if (made) folders[made->id] = Node{coll, parent, sort, true};
      return "create folder";
    }
    if (op <= 3 || live_ids(requests).empty()) {
      auto folder = random_level(coll);
      const std::int64_t sort = next_sort(requests, coll, folder);
      auto saved = bus::ApiCommands(*b).save_api_request(input(coll, folder, std::string("r")));
      EXPECT_TRUE(saved) << failure(saved);
      if (saved) requests[saved->id] = Node{coll, folder, sort, true};
      return "create request";
    }
    if (op == 4) {
      const std::string id = pick(live_ids(folders));
      Node& n = folders[id];
      std::optional<std::string> target;
      if (!chance(3)) target = pick(live_ids(folders));
      std::optional<std::string_view> t;
      if (target) t = *target;
      auto moved = bus::ApiCommands(*b).api_collection_folder_move(main_id, id, t);
      if (target == n.parent) {
        EXPECT_TRUE(moved) << failure(moved);
      } else if (target && folders[*target].collection != n.collection && *target != id) {
        EXPECT_EQ(failure(moved), "VALIDATION_ERROR: target parent folder must belong to the same collection");
      } else if (target && subtree(id).contains(*target)) {
        EXPECT_EQ(failure(moved), "VALIDATION_ERROR: moving folder would create a cycle");
      } else {
        EXPECT_TRUE(moved) << failure(moved);
        n.sort = next_sort(folders, n.collection, target);
        n.parent = target;
      }
      return "move folder";
    }
    if (op == 5) {
      const std::string id = pick(live_ids(requests));
      Node& n = requests[id];
      auto folder = random_level(coll);
      std::optional<std::string_view> c = coll;
      std::optional<std::string_view> f;
      if (folder) {
        f = *folder;
        c.reset();
      }
      auto moved = bus::ApiCommands(*b).api_request_move(main_id, id, c, f);
      EXPECT_TRUE(moved) << failure(moved);
      if (n.collection != coll || n.parent != folder) {
        n.sort = next_sort(requests, coll, folder);
        n.collection = coll;
        n.parent = folder;
      }
      return "move request";
    }
    if (op == 6 || op == 7) {
      Tree& tree = op == 6 ? folders : requests;
      auto level = random_level(coll);
      auto ids = siblings(tree, coll, level);
      std::shuffle(ids.begin(), ids.end(), rng);
      const bool broken = !ids.empty() && chance(4);
      if (broken) ids.push_back(ids.front());
      std::optional<std::string_view> l;
      if (level) l = *level;
      auto done = op == 6 ? failure(bus::ApiCommands(*b).api_collection_folders_reorder(main_id, coll, l, ids))
                          : failure(bus::ApiCommands(*b).api_requests_reorder(main_id, coll, l, ids));
      if (broken) {
        EXPECT_EQ(done, std::string("VALIDATION_ERROR: ") + (op == 6 ? "folder" : "request") +
                            " reorder must contain every sibling exactly once");
      } else {
        EXPECT_EQ(done, "ok");
        for (std::size_t i = 0; i < ids.size(); ++i) tree[ids[i]].sort = static_cast<std::int64_t>(i);
      }
      return op == 6 ? "reorder folders" : "reorder requests";
    }
    if (op == 8) {
      const std::string id = pick(live_ids(requests));
      auto copy = bus::ApiCommands(*b).duplicate_api_request(main_id, id);
      EXPECT_TRUE(copy) << failure(copy);
      if (copy) requests[copy->id] = requests[id];
      return "duplicate request";
    }
    if (op == 9 && !live_ids(folders).empty()) {
      const std::string id = pick(live_ids(folders));
      const auto below = subtree(id);
      auto deleted = bus::ApiCommands(*b).api_collection_folder_delete(main_id, id);
      EXPECT_TRUE(deleted) << failure(deleted);
      for (auto& [rid, r] : requests) {
        if (r.live && r.parent && below.contains(*r.parent)) r.live = false;
      }
      // Live folders reachable through live folders.
      std::set<std::string> live_below{id};
      for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [fid, f] : folders) {
          if (f.live && f.parent && live_below.contains(*f.parent) && live_below.insert(fid).second) grew = true;
        }
      }
      for (const auto& fid : live_below) folders[fid].live = false;
      return "delete folder";
    }
    const std::string id = pick(live_ids(requests));
    auto deleted = bus::ApiCommands(*b).delete_api_request(main_id, id);
    EXPECT_TRUE(deleted) << failure(deleted);
    requests[id].live = false;
    return "delete request";
  }

  std::mt19937 rng;
  std::vector<std::string> collections;
  Tree folders;
  Tree requests;
};

TEST_F(TreeModelTest, RandomSequencesMatchTheModel) {
  collections = {collection("First"), collection("Second")};
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    rng.seed(seed);
    for (int i = 0; i < 60; ++i) {
      const std::string what = step();
      ASSERT_NO_FATAL_FAILURE(check(what + " at step " + std::to_string(i)));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace ostrel::bus::testing
