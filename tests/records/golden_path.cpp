// The folder of the golden files is given to this source alone: the others' compile commands
// name no path of the checkout, and so are alike in every clone.
#include <string>
#include <string_view>

#include "golden.hpp"

namespace ostrel::records_golden {

std::string golden_path(std::string_view name) { return std::string(OSTREL_GOLDEN_DIR) + "/" + std::string(name); }

}  // namespace ostrel::records_golden
