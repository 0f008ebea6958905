// Writes the page's interfaces of the desktop components' records (desktop_page_records_file)
// to the file named by its one argument: ui/src/native/records/generated-desktop.ts. With
// --entity-views <folder>, writes instead what each entity file's lines become as C++
// (entity_views.hpp), one NAME.hpp a file, into that folder. With --commands <file>, writes the
// golden command list (command_golden.hpp) there; with --check-commands <file>, fails while
// the file differs from it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "command_golden.hpp"
#include "desktop_page_records.hpp"
#include "entity_views.hpp"

namespace {

bool write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "could not write %s\n", path.string().c_str());
    return false;
  }
  return true;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--entity-views") {
    const std::filesystem::path dir(argv[2]);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "could not make %s: %s\n", argv[2], ec.message().c_str());
      return 1;
    }
    for (const auto& [name, text] : ostrel::page_records::entity_view_files())
      if (!write(dir / name, text)) return 1;
    return 0;
  }
  if (argc == 3 && (std::string_view(argv[1]) == "--commands" || std::string_view(argv[1]) == "--check-commands")) {
    const std::string current = read(argv[2]);
    const std::string text = ostrel::page_records::command_golden_file(current);
    if (std::string_view(argv[1]) == "--commands") return text == current || write(argv[2], text) ? 0 : 1;
    if (text == current) return 0;
    std::fprintf(stderr,
                 "%s is out of date with the command list: build the target ostrel-command-golden-update to write it "
                 "again\n",
                 argv[2]);
    return 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: ostrel-write-desktop-page-records <file>\n"
                         "       ostrel-write-desktop-page-records --entity-views <folder>\n"
                         "       ostrel-write-desktop-page-records --commands|--check-commands <file>\n");
    return 2;
  }
  return write(argv[1], ostrel::page_records::desktop_page_records_file()) ? 0 : 1;
}
