// History matching for a whole export: rows are bucketed by workspace and method once, and
// redacted once per bucket and request auth, so that matching every request of a collection
// against every row costs about the rows plus the requests, not their product.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/http/openapi_export.hpp"

namespace ostrel::http::openapi_export {

class HistoryMatcher {
 public:
  // Keeps references to both; they must outlive the matcher.
  HistoryMatcher(const ApiClientService& service, const std::vector<core::models::ApiHistoryDetail>& history);

  // matching_histories for one request.
  Result<std::vector<core::models::ApiHistoryDetail>> matching(const core::models::ApiSavedRequest& request);
  // build_responses for one request.
  Result<std::map<std::string, OpenApiResponse, std::less<>>> responses(const core::models::ApiSavedRequest& request);

 private:
  // The rows of one bucket redacted under one auth JSON, indexed by their normalised URL.
  struct Redacted {
    std::vector<core::models::ApiHistoryDetail> rows;  // bucket order
    std::multimap<std::string, std::size_t, std::less<>> by_url;
  };
  using BucketKey = std::pair<std::string, std::string>;  // workspace id, upper-case method

  const ApiClientService& service_;
  const std::vector<core::models::ApiHistoryDetail>& history_;
  std::map<BucketKey, std::vector<std::size_t>, std::less<>> buckets_;
  std::map<std::tuple<std::string, std::string, std::string>, Redacted, std::less<>> redacted_;
  std::vector<std::optional<bool>> sensitive_;

  bool row_sensitive(std::size_t index);
  Result<const Redacted*> redacted(const BucketKey& key, const std::string& auth_json);
};

}  // namespace ostrel::http::openapi_export
