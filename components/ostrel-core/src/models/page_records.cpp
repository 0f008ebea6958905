#include "ostrel/core/models/page_records.hpp"

#include "ostrel/core/models/api.hpp"
#include "ostrel/core/models/credentials.hpp"
#include "ostrel/core/models/database.hpp"
#include "ostrel/core/models/ssh.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::core::models {

std::string page_records_file() {
  std::string out = "// Written by ostrel-write-page-records from the records' descriptions in the C++ models;\n"
                    "// do not edit. Write it again with: ostrel-write-page-records <this file>\n"
                    "\n"
                    "import type { DbDriver, SslMode } from \"../commands/db\";\n"
                    "import type { SshAuthKind } from \"../commands/ssh\";\n";
  auto add = [&out](std::string text) {
    out += "\n";
    out += text;
  };
  add(record::page_interface<ApiSavedRequest>());
  add(record::page_interface<ApiCollection>());
  add(record::page_interface<ApiCollectionFolder>());
  add(record::page_interface<CredentialMetadata>());
  add(record::page_interface<DatabaseConnection>());
  add(record::page_interface<DatabaseConnectionInput>());
  add(record::page_interface<DatabaseTestResult>());
  add(record::page_interface<SavedSql>());
  add(record::page_interface<SavedSqlInput>());
  add(record::page_interface<SshConnection>());
  add(record::page_interface<SshConnectionInput>());
  return out;
}

}  // namespace ostrel::core::models
