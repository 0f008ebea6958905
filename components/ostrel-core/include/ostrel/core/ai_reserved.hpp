// Capability ids reserved for the AI assistant.
#pragma once

#include <string>
#include <vector>

namespace ostrel::core::ai_reserved {

// The six reserved capability ids, in their fixed order, as a new list.
std::vector<std::string> capability_ids();

}  // namespace ostrel::core::ai_reserved
