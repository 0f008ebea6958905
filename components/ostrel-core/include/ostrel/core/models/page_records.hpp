// The page's TypeScript interfaces of the described records, as the text of
// ui/src/native/records/generated.ts (written by ostrel-write-page-records; a test checks
// that the committed file is current).
#pragma once

#include <string>

namespace ostrel::core::models {

std::string page_records_file();

}  // namespace ostrel::core::models
