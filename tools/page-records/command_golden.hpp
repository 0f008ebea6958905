// The golden command list (apps/desktop/commands/tests/golden/commands.txt) written from the
// command list (command_list.def): a line a command, in name order, with how it is dispatched,
// timed and replied, and its page function as the page's test sees it (module.name, its
// parameters, its reply type and the message it posts when each parameter is a marker <pN>).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::page_records {

// The list's text. `current` is the file as it stands: a row whose page function is written by
// hand (the list names none) keeps its functions' column from there ("-" for a new one).
std::string command_golden_file(std::string_view current);

}  // namespace ostrel::page_records
