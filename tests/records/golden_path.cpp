// The one source that names the folder of the golden files.
#include <string>
#include <string_view>

#include "golden.hpp"
#include "ostrel_build_paths.hpp"

namespace ostrel::records_golden {

std::string golden_path(std::string_view name) { return std::string(OSTREL_GOLDEN_DIR) + "/" + std::string(name); }

}  // namespace ostrel::records_golden
