// The lines of an entity file as text, for a program that writes out what they become:
//
//   constexpr ostrel::core::entity::Line kLines[] = {
//   #define OSTREL_ENTITY_LINES
//   #include "ostrel/core/entities/ssh_connection.def"
//   };
//
// Each field line gives its member, key, type, initialiser and views as the preprocessor
// spells them (whitespace runs made one space).
#pragma once

#include <string_view>

namespace ostrel::core::entity {

struct Line {
  std::string_view member;
  std::string_view key;
  std::string_view type;  // in its parentheses: "(std::optional<std::string>)"
  std::string_view init;  // "", "= 22" or "(null)"
  std::string_view views;  // "(reply)(config, .left_out_when_absent())..."
};

}  // namespace ostrel::core::entity
