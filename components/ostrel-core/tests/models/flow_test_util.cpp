// The one source of the flow record tests given the data folder's path: the others' compile
// commands name no path of the checkout, and so are alike in every clone.
#include "flow_test_util.hpp"

namespace ostrel::core::models::flow::testing {

std::string golden(std::string_view name) {
  return test_data::golden_file(std::string(OSTREL_TEST_DATA_DIR) + "/flow/" + std::string(name));
}

}  // namespace ostrel::core::models::flow::testing
