// The account and sync services for the window's journeys: one HTTPS server on a loopback
// port of the build's, with a test CA written where the test build trusts it.
//
//   ostrel-test-cloud-service <port> <CA file to write>
//
// Prints "ready" once it takes requests, and serves until its standard input closes, so it
// ends with the journey that started it.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "sync_test_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ostrel-test-cloud-service <port> <CA file to write>\n";
    return 2;
  }
  const std::string_view port_text = argv[1];
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0) {
    std::cerr << "ostrel-test-cloud-service: not a port: " << port_text << "\n";
    return 2;
  }
  ostrel::testing::SyncServerOptions options;
  options.https = true;
  options.port = port;
  options.account_routes = true;
  options.account_id = "acc-journey";
  options.account_email = "journey@example.test";
  auto server = ostrel::testing::SyncTestServer::start(options);
  if (!server) {
    std::cerr << "ostrel-test-cloud-service: " << server.error() << "\n";
    return 1;
  }
  std::error_code copy_error;
  const std::filesystem::path ca = argv[2];
  if (ca.has_parent_path()) std::filesystem::create_directories(ca.parent_path(), copy_error);
  std::filesystem::copy_file((*server)->ca_file(), ca, std::filesystem::copy_options::overwrite_existing, copy_error);
  if (copy_error) {
    std::cerr << "ostrel-test-cloud-service: cannot write " << ca << ": " << copy_error.message() << "\n";
    return 1;
  }
  std::cout << "ready " << (*server)->base_url() << std::endl;
  // Until the journey closes its end of standard input.
  while (std::getchar() != EOF) continue;
  return 0;
}
