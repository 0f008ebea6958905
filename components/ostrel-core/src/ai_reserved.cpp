/*
 * Hands out a fixed list of capability ids, built afresh on each call, as strings the caller owns.
 */
#include "ostrel/core/ai_reserved.hpp"

namespace ostrel::core::ai_reserved {

std::vector<std::string> capability_ids() {
  return {"workspace.create", "workspace.rename",     "api.send_request",
          "api.save_request", "ssh.connect.reserved", "database.execute_sql.reserved"};
}

}  // namespace ostrel::core::ai_reserved
