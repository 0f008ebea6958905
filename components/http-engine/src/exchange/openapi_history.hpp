// History matching for a whole export: rows are bucketed by workspace and method once and
// sorted by their stored URL; a request redacts (once per auth) only the rows whose stored URL
// starts with the part of its own redacted URL that redaction cannot have changed, so that
// matching every request of a collection costs about the rows it could match, not the product
// of rows and requests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/http/history_redaction.hpp"
#include "ostrel/http/openapi_export.hpp"

namespace ostrel::http::openapi_export {

// What a request's history rows must look like once redacted.
struct ExpectedHistory {
  std::string auth_type;
  history_redaction::SafeHistory safe;
  // The redacted URL with its markers normalised.
  std::string url;
  std::string method;  // upper case
  // Every row that can match starts, as stored, with these bytes.
  std::string stored_prefix;
  // With no marker in the redacted URL, redaction changed nothing: a row that can match holds
  // exactly that URL.
  bool exact = false;
};

// What a stored URL must start with for its redacted form to read `redacted_url` (markers
// normalised): the text before the first marker, less any trailing start of the encoded
// marker that redacting a query value writes (a key without '=' gains "=" before it, and a
// short secret value may split it).
std::string stored_url_prefix(std::string_view redacted_url);

// The expectations of requests by id; none for a request that no row can match.
using Expectations = std::map<std::string, std::optional<ExpectedHistory>, std::less<>>;

class HistoryMatcher {
 public:
  // Keeps references to all three; they must outlive the matcher. `known` (may be null) holds
  // expectations already worked out.
  HistoryMatcher(const ApiClientService& service, const std::vector<core::models::ApiHistoryDetail>& history,
                 const Expectations* known = nullptr);

  // The expectation of one request; none when no row can match it.
  static Result<std::optional<ExpectedHistory>> expect(const ApiClientService& service,
                                                       const core::models::ApiSavedRequest& request);

  // matching_histories for one request.
  Result<std::vector<core::models::ApiHistoryDetail>> matching(const core::models::ApiSavedRequest& request);
  // build_responses for one request.
  // The values left out of the examples are appended to `blanked` when given.
  Result<std::map<std::string, OpenApiResponse, std::less<>>> responses(
      const core::models::ApiSavedRequest& request, std::vector<exchange::BlankedPlace>* blanked = nullptr);

 private:
  using BucketKey = std::pair<std::string, std::string>;  // workspace id, upper-case method
  // A row redacted under one auth JSON, with its normalised URL.
  struct Redacted {
    core::models::ApiHistoryDetail row;
    std::string url;
  };

  const ApiClientService& service_;
  const std::vector<core::models::ApiHistoryDetail>& history_;
  const Expectations* known_;
  // Row indices of each bucket, sorted by stored URL (then index).
  std::map<BucketKey, std::vector<std::size_t>, std::less<>> buckets_;
  std::map<std::string, std::unordered_map<std::size_t, Redacted>, std::less<>> redacted_;  // by auth JSON
  std::vector<std::optional<bool>> sensitive_;

  bool row_sensitive(std::size_t index);
  Result<const Redacted*> redacted(std::size_t index, const std::string& auth_json);
};

// Works out the expectation of each request (by id, once).
Result<Expectations> expectations(const ApiClientService& service,
                                  const std::vector<core::models::ApiSavedRequest>& requests);

// build_document with expectations already worked out (may be null).
Result<OpenApiDocument> build_document(const OpenApiExportSource& source, const ApiClientService& service,
                                       const Expectations* known);

}  // namespace ostrel::http::openapi_export
