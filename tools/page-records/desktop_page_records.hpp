// The page's interfaces of the records of the components above ostrel-core (the account,
// cloud sync, workspace bundles and the program's own services), walked from their
// descriptions as core's page_records_file walks core's: the text of
// ui/src/native/records/generated-desktop.ts.
#pragma once

#include <string>

namespace ostrel::page_records {

std::string desktop_page_records_file();

}  // namespace ostrel::page_records
