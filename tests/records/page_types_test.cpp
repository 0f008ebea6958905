// The page's record interfaces are written from the records' descriptions; the committed file
// must be what the descriptions give now.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ostrel/core/models/page_records.hpp"

namespace ostrel::records_golden {
namespace {

TEST(RecordPageTypes, GeneratedFileIsCurrent) {
  const std::string path = std::string(OSTREL_SOURCE_DIR) + "/ui/src/native/records/generated.ts";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << path;
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), core::models::page_records_file())
      << path << " is not what the descriptions give: write it again with ostrel-write-page-records " << path;
}

}  // namespace
}  // namespace ostrel::records_golden
