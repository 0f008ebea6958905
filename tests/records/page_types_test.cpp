// The page's record interfaces are written from the records' descriptions; each committed file
// must be what the descriptions give now.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "desktop_page_records.hpp"
#include "ostrel/core/models/page_records.hpp"
#include "ostrel_build_paths.hpp"

namespace ostrel::records_golden {
namespace {

TEST(RecordPageTypes, GeneratedFilesAreCurrent) {
  struct Case {
    const char* file;  // under ui/src/native/records/
    const char* writer;
    std::string (*text)();
  };
  for (const Case& c :
       {Case{"generated.ts", "ostrel-write-page-records", core::models::page_records_file},
        Case{"generated-desktop.ts", "ostrel-write-desktop-page-records", page_records::desktop_page_records_file}}) {
    const std::string path = std::string(OSTREL_SOURCE_DIR) + "/ui/src/native/records/" + c.file;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing " << path;
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.text()) << path << " is not what the descriptions give: write it again with " << c.writer
                                    << " " << path;
  }
}

}  // namespace
}  // namespace ostrel::records_golden
