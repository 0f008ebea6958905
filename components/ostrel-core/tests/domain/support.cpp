// The golden files of the domain record tests, in the component's test data folder.
#include "support.hpp"
#include "ostrel_build_paths.hpp"

namespace ostrel::core::domain::domain_test {

std::string golden(std::string_view name) {
  return test_data::golden_file(std::string(OSTREL_TEST_DATA_DIR) + "/domain/" + std::string(name));
}

}  // namespace ostrel::core::domain::domain_test
