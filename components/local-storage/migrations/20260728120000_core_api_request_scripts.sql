-- Pre-request and post-response scripts of saved requests.

ALTER TABLE api_requests ADD COLUMN pre_request_script TEXT;
ALTER TABLE api_requests ADD COLUMN post_response_script TEXT;
ALTER TABLE api_requests ADD COLUMN script_schema_version INTEGER NOT NULL DEFAULT 1
  CHECK (script_schema_version >= 1);
