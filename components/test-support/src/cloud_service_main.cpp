// The account and sync services for the window's journeys: one HTTPS server on a loopback
// port of the build's, with a test CA written where the test build trusts it.
//
//   ostrel-test-cloud-service <port> <CA file to write>
//
// Prints "ready" once it takes requests, and serves until its standard input closes, so it
// ends with the journey that started it. Each line read meanwhile scripts the next request of
// a route, and is answered "ok" (or "error ..." for a line it cannot read):
//
//   stall <route> <milliseconds>                      nothing sent back for that long
//   refuse <route> <status> <code> [<Retry-After>]    the error envelope, with the header
//   clear                                             no more scripted answers
//
// where <route> is protocol, workspaces, push, changes or snapshot.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "sync_test_server.hpp"

namespace {

using ostrel::testing::SyncFault;
using ostrel::testing::SyncRoute;

std::optional<SyncRoute> route_named(const std::string& name) {
  if (name == "protocol") return SyncRoute::Protocol;
  if (name == "workspaces") return SyncRoute::Workspaces;
  if (name == "push") return SyncRoute::Push;
  if (name == "changes") return SyncRoute::Changes;
  if (name == "snapshot") return SyncRoute::Snapshot;
  return std::nullopt;
}

// One scripted line; the answer to print.
std::string obey(ostrel::testing::SyncTestServer& server, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  std::string route_text;
  in >> verb;
  if (verb == "clear") {
    server.clear_faults();
    return "ok";
  }
  in >> route_text;
  auto route = route_named(route_text);
  if (!route) return "error unknown route: " + route_text;
  if (verb == "stall") {
    long long ms = 0;
    if (!(in >> ms) || ms < 0) return "error stall needs milliseconds";
    server.fault(*route, SyncFault::stalled(std::chrono::milliseconds(ms)));
    return "ok";
  }
  if (verb == "refuse") {
    int status = 0;
    std::string code;
    if (!(in >> status >> code)) return "error refuse needs a status and a code";
    SyncFault fault = SyncFault::error(status, code);
    std::string retry_after;
    if (in >> retry_after) fault = std::move(fault).with_header("Retry-After", retry_after);
    server.fault(*route, std::move(fault));
    return "ok";
  }
  return "error unknown line: " + line;
}

}  // namespace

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
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << obey(**server, line) << std::endl;
  }
  return 0;
}
