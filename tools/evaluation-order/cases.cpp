// Cases of the evaluation-order plugin: each line marked `order` must be reported, no other.
// Compiled by cases.sh only, never built into a program.
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cases_header.hpp"

struct Params {
  std::vector<std::string> values;
  std::string push(std::string v) {
    values.push_back(std::move(v));
    return "?";
  }
  std::string peek() const { return values.empty() ? "" : values.back(); }

  std::string two_pushes() { return push("a") + " = " + push("b"); }  // order
  std::string in_statements() {
    std::string out = push("a");
    out += " = ";
    out += push("b");
    return out;
  }
  std::string pushes_left_to_right() { return std::string() + push("a"); }
  bool compared() { return push("a") == push("b"); }  // order
  bool both_sides_read() const { return peek() == peek(); }
};

struct Input {
  std::string id;
  std::string body;
};

std::string take(std::string_view id, Input input) { return std::string(id) + input.body; }
std::string take_ref(const Input& a, Input&& b) { return a.id + b.id; }
int read(std::vector<int>& cursor) {
  int v = cursor.back();
  cursor.pop_back();
  return v;
}
int sum(int a, int b) { return a - b; }

std::string moved_beside_a_use(Input input) { return take(input.id, std::move(input)); }  // order
std::string moved_after_a_copy(Input input) {
  const std::string id = input.id;
  return take(id, std::move(input));
}
std::string bound_to_references(Input input) { return take_ref(input, std::move(input)); }
int changed_twice(std::vector<int> cursor) { return sum(read(cursor), read(cursor)); }  // order
int changed_and_read(std::vector<int> cursor) { return sum(read(cursor), static_cast<int>(cursor.size())); }  // order
int shifted(std::vector<int> cursor) { return read(cursor) << read(cursor); }
std::vector<int> braced(std::vector<int> cursor) { return {read(cursor), read(cursor)}; }
// A lambda's body runs when it is called, not where it is written.
struct Later {
  std::vector<std::function<size_t()>> jobs;
  int add(int v, std::function<size_t()> job) {
    jobs.push_back(std::move(job));
    return v;
  }
};
int kept_for_later(std::vector<int>& cursor, Later& later) {
  return later.add(read(cursor), [&] { return cursor.size(); });
}
// A generic lambda's body, reached through its instantiation.
struct Job {
  std::variant<int, long> member;
  int runs = 0;
};
int run_one(Job& job, long value) { return job.runs += static_cast<int>(value); }
int visited(Job job) {
  return std::visit([&](auto value) { return run_one(job, value); }, job.member);
}

// Inside a namespace, a template and a function a macro writes.
namespace inner {
template <class T>
struct Cursor {
  std::vector<T> items;
  T pop() {
    T v = items.back();
    items.pop_back();
    return v;
  }
  T difference() { return pop() - pop(); }  // order
};
int instantiated() { return Cursor<int>{{1, 2}}.difference(); }
}  // namespace inner
#define CHANGED_TWICE(name) \
  int name(std::vector<int> cursor) { return sum(read(cursor), read(cursor)); }
CHANGED_TWICE(made_by_a_macro)  // order
int from_the_header(std::vector<int> cursor) { return header_changed_twice(std::move(cursor)); }
