// Build step: migrates a new in-memory database as ostrel-mcp's ephemeral mode would (core
// and sync migrations) and writes its schema_script as a C++ source defining
// ostrel::mcp::detail::kEphemeralSchemaScript (or the namespace and name given), so that the
// ephemeral start, or the desktop's start on a new file, builds that schema without replaying
// the migrations.
//
// Usage: ostrel-mcp-write-ephemeral-schema <output.cpp> [<namespace> <name>]
#include <cstdio>
#include <fstream>
#include <string>

#include "ostrel/storage/local_db.hpp"
#include "ostrel/storage/migrations.hpp"
#include "ostrel/sync/migrations.hpp"

namespace {

// The text as a sequence of C++ string literals of at most 200 bytes each.
std::string cpp_literals(const std::string& text) {
  std::string out;
  std::size_t in_line = 0;
  out += "    \"";
  for (char c : text) {
    if (in_line >= 200) {
      out += "\"\n    \"";
      in_line = 0;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
    ++in_line;
  }
  out += "\"";
  return out;
}

int failed(const std::string& what) {
  std::fprintf(stderr, "ostrel-mcp-write-ephemeral-schema: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4)
    return failed("usage: ostrel-mcp-write-ephemeral-schema <output.cpp> [<namespace> <name>]");
  const std::string ns = argc == 4 ? argv[2] : "ostrel::mcp::detail";
  const std::string name = argc == 4 ? argv[3] : "kEphemeralSchemaScript";
  auto db = ostrel::storage::LocalDb::connect_ephemeral();
  if (!db) return failed(db.error().message());
  if (auto m = db->migrate(); !m) return failed(m.error().message());
  if (auto m = ostrel::sync::migrate_cloud_sync(*db); !m) return failed(m.error().message());
  auto script = ostrel::storage::schema_script(*db);
  if (!script) return failed(script.error().message());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Written by ostrel-mcp-write-ephemeral-schema at build time.\n"
         "#include <string_view>\n\n"
      << "namespace " << ns << " {\n\n"
      << "extern const std::string_view " << name << ";\n"
      << "const std::string_view " << name << " =\n"
      << cpp_literals(*script) << ";\n\n}  // namespace " << ns << "\n";
  out.close();
  if (!out) return failed("cannot write " + std::string(argv[1]));
  return 0;
}
