// Golden files of the record forms: a file holds named sections, each the exact text one
// form gives today. A test builds the same text and compares it byte for byte.
//
// To write the files again on purpose (after a change that is meant to alter a form), run
// the suite with OSTREL_WRITE_GOLDENS=1 and review the diff of tests/records/golden/.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/json.hpp"

namespace ostrel::records_golden {

namespace json = core::json;

// The text of a golden file, built section by section.
class GoldenText {
 public:
  // A section of already formed text (one line or more).
  void add(std::string_view name, std::string_view text) {
    out_ += "## ";
    out_ += name;
    out_ += '\n';
    out_ += text;
    if (text.empty() || text.back() != '\n') out_ += '\n';
  }
  // A section holding a JSON value's compact text.
  void add_json(std::string_view name, const json::Value& value) { add(name, json::to_string(value)); }

  const std::string& text() const noexcept { return out_; }

 private:
  std::string out_;
};

// A record's text with its keys kept in the order written.
inline json::Value parsed(std::string_view text) {
  json::ParseOptions options;
  options.keep_source_order = true;
  auto v = json::parse(text, options);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Probes of a record reader, made from a record's text or its object.
inline std::string with_unknown_key(std::string_view text) {
  std::string out(text);
  out.insert(1, "\"zzUnknown\":1,");
  return out;
}
inline std::string with_first_key_repeated(std::string_view text) {
  std::string out(text);
  if (const auto comma = out.find(','); comma != std::string::npos)
    out.insert(comma + 1, out.substr(1, comma - 1) + ",");
  return out;
}
inline std::string values_as_array(const json::Value& object) {
  std::string array = "[";
  for (const auto& [key, value] : object.as_object()) {
    (void)key;
    if (array.size() > 1) array += ",";
    array += json::to_string(value);
  }
  return array + "]";
}
inline std::string with_key_null(const json::Value& object, std::string_view key) {
  json::Value changed = json::Value::ordered_object();
  for (const auto& [k, v] : object.as_object())
    changed.insert(std::string(std::string_view(k)), std::string_view(k) == key ? json::Value(nullptr) : v);
  return json::to_string(changed);
}

// The probes a reader meets on a record's text: an unknown key, the first key repeated, null,
// and each key of its object set to null. `read` answers a text.
template <class Read>
void add_key_probes(GoldenText& g, const std::string& name, std::string_view text, const json::Value& object,
                    Read read) {
  g.add(name + " read unknown key", read(with_unknown_key(text)));
  g.add(name + " read repeated key", read(with_first_key_repeated(text)));
  g.add(name + " read null", read("null"));
  for (const auto& [key, value] : object.as_object()) {
    (void)value;
    g.add(name + " read " + std::string(std::string_view(key)) + " null", read(with_key_null(object, key)));
  }
}

// Generated ids (UUIDs) become <id1>, <id2>... in order of first appearance, and times
// (RFC 3339 with a zone) <time>, so the texts of stored records compare across runs.
inline std::string normalized(std::string_view text) {
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  static const std::regex time(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?(Z|[+-][0-9]{2}:?[0-9]{2})?");
  std::map<std::string, std::size_t> ids;
  std::string out;
  std::string source(text);
  auto begin = std::sregex_iterator(source.begin(), source.end(), uuid);
  std::size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out.append(source, at, static_cast<std::size_t>(it->position()) - at);
    auto [entry, added] = ids.emplace(it->str(), ids.size() + 1);
    out += "<id" + std::to_string(entry->second) + ">";
    at = static_cast<std::size_t>(it->position() + it->length());
  }
  out.append(source, at);
  return std::regex_replace(out, time, "<time>");
}

// The path of the golden file `name` (golden_path.cpp, the one source that names the folder).
std::string golden_path(std::string_view name);

// Compares `actual` with the golden file `name`, or writes it under OSTREL_WRITE_GOLDENS=1.
// A mismatch names the first differing line, its section and the lines on both sides.
inline void expect_golden(std::string_view name, const std::string& actual) {
  const std::string path = golden_path(name);
  if (const char* write = std::getenv("OSTREL_WRITE_GOLDENS"); write != nullptr && std::string_view(write) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << actual;
    ASSERT_TRUE(out.good()) << "could not write " << path;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path << " (write it with OSTREL_WRITE_GOLDENS=1)";
  std::ostringstream read;
  read << in.rdbuf();
  const std::string expected = read.str();
  if (expected == actual) return;

  auto lines = [](const std::string& s) {
    std::vector<std::string> v;
    std::istringstream is(s);
    for (std::string line; std::getline(is, line);) v.push_back(line);
    return v;
  };
  const auto want = lines(expected);
  const auto got = lines(actual);
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  std::string section = "(none)";
  for (std::size_t j = 0; j < i && j < want.size(); ++j)
    if (want[j].starts_with("## ")) section = want[j].substr(3);
  if (i < want.size() && want[i].starts_with("## ")) section = want[i].substr(3);
  ADD_FAILURE() << name << " differs at line " << (i + 1) << ", section " << section
                << "\n  golden: " << (i < want.size() ? want[i] : std::string("<end of file>"))
                << "\n  actual: " << (i < got.size() ? got[i] : std::string("<end of text>"))
                << "\n(rewrite on purpose with OSTREL_WRITE_GOLDENS=1)";
}

}  // namespace ostrel::records_golden
