/*
 * Pins exact output: the ordered capability ids, the JSON text of a health record and the default
 * request settings. Whole strings are compared, so a renamed key, a changed order or added white
 * space fails a test. The ids checked on their own come back inside the JSON built by
 * system_health(true, true).
 */
#include <gtest/gtest.h>

#include "ostrel/core/ai_reserved.hpp"
#include "ostrel/core/domain_defaults.hpp"
#include "ostrel/core/models/system.hpp"

namespace ostrel::core {
namespace {

TEST(AiReserved, CapabilityIdsInOrder) {
  EXPECT_EQ(ai_reserved::capability_ids(),
            (std::vector<std::string>{"workspace.create", "workspace.rename", "api.send_request", "api.save_request",
                                      "ssh.connect.reserved", "database.execute_sql.reserved"}));
}

TEST(SystemHealth, JsonKeepsDeclaredOrder) {
  models::SystemHealth health = models::system_health(true, true);
  EXPECT_EQ(health.app_name, "Ostrel");
  EXPECT_EQ(models::to_json_string(health),
            R"({"appName":"Ostrel","storageReady":true,"commandBusReady":true,"aiReservedCapabilities":)"
            R"(["workspace.create","workspace.rename","api.send_request","api.save_request",)"
            R"("ssh.connect.reserved","database.execute_sql.reserved"]})");
  // An empty capability list must still print its key with [], not drop it.
  models::SystemHealth empty{"X", false, true, {}};
  EXPECT_EQ(models::to_json_string(empty),
            R"({"appName":"X","storageReady":false,"commandBusReady":true,"aiReservedCapabilities":[]})");
}

TEST(DomainDefaults, ApiRequestSettings) {
  EXPECT_EQ(domain::default_api_request_settings_json(), R"({"timeoutMs":null})");
  // Counted by hand: two braces, 11 characters of quoted key, a colon and null make 18.
  EXPECT_EQ(domain::default_api_request_settings_json().size(), 18u);
}

}  // namespace
}  // namespace ostrel::core
