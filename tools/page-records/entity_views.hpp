// What the lines of each entity file (ostrel/core/entities/NAME.def) become, written out as
// plain C++ for a reader: per view its struct's members, its description's fields and the
// copies to the other views. The build compiles the .def files themselves; these texts are
// only read (ostrel-write-desktop-page-records --entity-views <folder>).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/entity_lines.hpp"

namespace ostrel::page_records {

// One entity file's lines: its name (without .def) and the lines as text.
struct EntityFile {
  std::string_view name;
  std::span<const core::entity::Line> lines;
};

// The entity files of ostrel/core/entities/, in name order (written by the build).
std::span<const EntityFile> entity_files();

// The text written for one entity file.
std::string entity_views_text(const EntityFile& file);

// Each file's name (NAME.hpp) and text.
std::vector<std::pair<std::string, std::string>> entity_view_files();

}  // namespace ostrel::page_records
