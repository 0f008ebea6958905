// The one source of the domain record tests given the data folder's path: the others'
// compile commands name no path of the checkout, and so are alike in every clone.
#include "support.hpp"

namespace ostrel::core::domain::domain_test {

std::string golden(std::string_view name) {
  return test_data::golden_file(std::string(OSTREL_TEST_DATA_DIR) + "/domain/" + std::string(name));
}

}  // namespace ostrel::core::domain::domain_test
