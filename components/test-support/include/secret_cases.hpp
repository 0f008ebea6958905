// The shared table of secrets and plain look-alikes (data/secret_cases.json) that every
// export, the bundles and the log are tested over. Each case names the place it stands in
// ("header", "query", "url", "json", "text", "script", "form", "variable", "settings",
// "shell", "sql", "log"), the name it stands under (empty for texts), and its value. A secret
// case also gives the part of the value that must not leave; a plain one must come back as
// it was.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "file_text.hpp"
#include "ostrel/core/json.hpp"

namespace ostrel::testing {

struct SecretCase {
  std::string place;
  std::string name;
  std::string value;
  std::string secret;  // empty for a plain look-alike
  // A variable secret only by the rule for names a person chose (letters anywhere:
  // "secretary"); elsewhere (a log field, a body member) the name reads by its words.
  bool chosen_name = false;
  // The grammar a text case is written in ("yaml", "xml", "ini", "form", "env", "graphql";
  // "json" for every json case), read again by its own parser after it was blanked.
  std::string kind;

  bool plain() const { return secret.empty(); }
};

// Every case of the table, secrets first, from the source tree at `source_dir` (the test's
// OSTREL_SOURCE_DIR); fails the test when the table cannot be read.
inline std::vector<SecretCase> secret_cases(std::string_view source_dir) {
  const std::string text = read_file(std::string(source_dir) + "/components/test-support/data/secret_cases.json");
  auto parsed = core::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << "the secret cases do not read";
  std::vector<SecretCase> cases;
  if (!parsed) return cases;
  for (std::string_view list : {"secrets", "plain"}) {
    for (const core::json::Value& c : parsed->find(list)->as_array()) {
      SecretCase one{.place = c.find("place")->as_string(),
                     .name = c.find("name")->as_string(),
                     .value = c.find("value")->as_string(),
                     .secret = {},
                     .chosen_name = false,
                     .kind = {}};
      if (const core::json::Value* s = c.find("secret")) one.secret = s->as_string();
      if (const core::json::Value* n = c.find("chosenName")) one.chosen_name = n->is_bool() && n->as_bool();
      if (const core::json::Value* k = c.find("kind")) one.kind = k->as_string();
      if (one.place == "json") one.kind = "json";
      cases.push_back(std::move(one));
    }
  }
  return cases;
}

// The cases of some places.
inline std::vector<SecretCase> secret_cases(std::string_view source_dir,
                                            std::initializer_list<std::string_view> places) {
  std::vector<SecretCase> out;
  for (SecretCase& c : secret_cases(source_dir)) {
    for (std::string_view p : places) {
      if (c.place == p) out.push_back(c);
    }
  }
  return out;
}

// Reads each (kind, input, output) by the kind's own parser (python3's yaml, xml.etree,
// configparser, urllib, shlex and json; GraphQL's variables and brackets) and checks that
// input and output read alike: the same structure, every difference a "<redacted>".
struct Reparsed {
  std::string kind;
  std::string in;
  std::string out;
};
inline void expect_parse_alike(std::string_view source_dir, const std::vector<Reparsed>& texts) {
  core::json::Value list = core::json::Value::array();
  for (const Reparsed& t : texts) {
    core::json::Value one = core::json::Value::object();
    one.insert("kind", t.kind);
    one.insert("in", t.in);
    one.insert("out", t.out);
    list.push_back(std::move(one));
  }
  const std::string file = ::testing::TempDir() + "/reparse_" + std::to_string(::getpid()) + ".json";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string text = core::json::to_string(list);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const std::string command = "/usr/bin/python3 '" + std::string(source_dir) +
                              "/components/ostrel-core/tests/data/reparse_grammars.py' '" + file + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  std::remove(file.c_str());
}

// A case as a label for failure messages.
inline std::string describe(const SecretCase& c) { return c.place + " " + c.name + " " + c.value; }

// Checks a whole output: no secret of the cases is in it (those of chosen names only where
// `chosen_names` says the output holds variables under them).
inline void expect_no_secret(std::string_view output, const std::vector<SecretCase>& cases, bool chosen_names = true) {
  for (const SecretCase& c : cases) {
    if (c.plain() || (c.chosen_name && !chosen_names)) continue;
    EXPECT_EQ(output.find(c.secret), std::string_view::npos) << describe(c);
  }
}

}  // namespace ostrel::testing
