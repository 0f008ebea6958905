/*
 * Makes copying a page an explicit call that returns a copy.
 */
#include "ostrel/core/domain.hpp"

namespace ostrel::core::domain {

ExternalApplyPage ExternalApplyPage::clone() const { return *this; }

}  // namespace ostrel::core::domain
