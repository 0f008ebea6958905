// Writes the page's interfaces of the desktop components' records (desktop_page_records_file)
// to the file named by its one argument: ui/src/native/records/generated-desktop.ts.
#include <cstdio>
#include <fstream>

#include "desktop_page_records.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ostrel-write-desktop-page-records <file>\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << ostrel::page_records::desktop_page_records_file();
  out.close();
  if (!out) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
