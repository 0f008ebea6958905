// What the entity files' lines become, written out for reading (tools/page-records/entity_views.hpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "entity_views.hpp"
#include "ostrel_build_paths.hpp"

namespace ostrel::records_golden {
namespace {

// A view's struct and description take every refinement of the line (one holding parentheses
// and a comma in a string), the default of a line without (null) on an optional member, and
// the copies list the lines two views share; a tag is no view of its own.
TEST(EntityViews, AViewIsItsLinesWithTheirRefinements) {
  const core::entity::Line lines[] = {
      {"kind", "kind", "(std::string)", "", R"x((reply, .page("A | (b, {})"))(input)(mcp_update))x"},
      {"port", "port", "(std::uint16_t)", "= 22", "(reply)"},
      {"note", "note", "(std::optional<std::string>)", "", "(reply)(input)"},
      {"path", "path", "(std::optional<std::string>)", "(null)", "(input, .left_out_when_absent())"},
  };
  const std::string text = page_records::entity_views_text({"sample", lines});
  for (const char* part : {
           "struct reply {\n  std::string kind;  // mcp_update\n  std::uint16_t port = 22;\n"
           "  std::optional<std::string> note;\n};\n",
           R"x(field("kind", &R::kind).page("A | (b, {})"),)x",
           R"(field("note", &R::note).left_out_when_absent().not_in_array());)",
           R"(field("path", &R::path).left_out_when_absent());)",
           "//   to input: kind, note\n",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nnot in\n" << text;
  }
  EXPECT_EQ(text.find("struct mcp_update"), std::string::npos);
}

// One text for each file of the entities folder.
TEST(EntityViews, EveryEntityFileIsWritten) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(OSTREL_SOURCE_DIR) /
                                                               "components/ostrel-core/include/ostrel/core/entities"))
    if (entry.path().extension() == ".def") files.insert(entry.path().stem().string() + ".hpp");
  std::set<std::string> written;
  for (const auto& [name, text] : page_records::entity_view_files()) {
    written.insert(name);
    EXPECT_NE(text.find("struct "), std::string::npos) << name;
  }
  EXPECT_EQ(written, files);
}

}  // namespace
}  // namespace ostrel::records_golden
