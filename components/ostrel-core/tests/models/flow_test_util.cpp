// The golden files of the flow record tests, in the component's test data folder.
#include "flow_test_util.hpp"
#include "ostrel_build_paths.hpp"

namespace ostrel::core::models::flow::testing {

std::string golden(std::string_view name) {
  return test_data::golden_file(std::string(OSTREL_TEST_DATA_DIR) + "/flow/" + std::string(name));
}

}  // namespace ostrel::core::models::flow::testing
