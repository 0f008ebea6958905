// What the page says about a failure: one sentence of what happened and what to do, with the
// error's code kept as a detail. Native errors carry a code ("VALIDATION_ERROR") and a message
// made of the kind's prefix and a payload; the payload is either text (a library's message,
// an engine's sentence) or a code word ("API_URL_INVALID") that this table turns into words.

/** The prefix each error kind puts before its payload in the message. */
const KIND_PREFIX: Record<string, string> = {
  CONFIG_ERROR: "configuration error: ",
  DATABASE_ERROR: "database error: ",
  HTTP_ERROR: "http error: ",
  IO_ERROR: "io error: ",
  NOT_FOUND: "not found: ",
  SERIALIZATION_ERROR: "serialization error: ",
  UNSUPPORTED_OPERATION: "unsupported operation: ",
  VALIDATION_ERROR: "validation error: ",
  READ_ONLY_CONNECTION: "read-only: ",
  QUERY_TIMEOUT: "timeout: ",
  API_TIMEOUT: "API request timed out: ",
  NETWORK_ERROR: "API network error: ",
  API_CANCELLED: "API request cancelled: ",
  CONFIRMATION_REQUIRED: "confirmation required: ",
  ROW_CONFLICT: "row conflict: ",
};

/** Sentences for the kinds whose payload is a library's or a peer's own text. */
const KIND_SENTENCE: Record<string, (text: string) => string> = {
  CONFIG_ERROR: (t) => `The settings could not be used: ${t}`,
  // The drivers lead the server's own text with "error returned from database: ", which the sentence says already.
  DATABASE_ERROR: (t) => `The database reported an error: ${t.replace(/^error returned from database: /, "")}`,
  HTTP_ERROR: (t) => `The HTTP request could not be made: ${t}`,
  IO_ERROR: (t) => `A file or connection could not be read or written: ${t}`,
  NOT_FOUND: (t) => `The ${t} was not found. It may have been deleted; reload the list and try again.`,
  SERIALIZATION_ERROR: (t) => `The data could not be read or written: ${t}`,
  UNSUPPORTED_OPERATION: (t) => `This is not supported: ${t}`,
  READ_ONLY_CONNECTION: (t) =>
    `The connection is read-only, so nothing was changed: ${t}. Turn off "Read-only" in the connection's settings to write.`,
  QUERY_TIMEOUT: (t) => `The operation took longer than its time-out and was stopped (${t}). Raise the time-out or narrow the work.`,
  API_TIMEOUT: (t) => `The request timed out (${t}). Check that the server answers, or raise the request's time-out.`,
  NETWORK_ERROR: (t) => `The request could not reach the server: ${t}. Check the URL, the network and any proxy settings.`,
  API_CANCELLED: () => "The request was cancelled before it finished.",
  CONFIRMATION_REQUIRED: (t) => `This needs your confirmation: ${t}`,
  ROW_CONFLICT: (t) =>
    `The row changed in the database since it was loaded (${t}). Reload the table, then make the edit again.`,
  FLOW_ACTION_FAILED: (t) => `A flow step failed: ${t}`,
  HTTP_STATUS_FAILED: (t) => `The server answered with an error status (${t}).`,
};

/**
 * Sentences for a kind's payload that a library or peer words in a known way, tried before the
 * kind's own sentence: what the text means, and what to check.
 */
const TEXT_SENTENCE: { code: string; test: RegExp; sentence: (text: string) => string }[] = [
  {
    code: "CONFIG_ERROR",
    test: /^ssh connection to \S+ failed: .*Connection refused/,
    sentence: (t) =>
      `The SSH server refused the connection: nothing accepts connections at that host and port (${t}). Check that the server is running, and the connection's host and port.`,
  },
  {
    code: "CONFIG_ERROR",
    test: /^ssh connection to \S+ (?:timed out|failed: .*(?:resolve|No route to host|Network is unreachable|Connection timed out|Host is unreachable))/,
    sentence: (t) =>
      `The SSH server could not be reached (${t}). Check the connection's host name, the network and any firewall between them, and that the server is running.`,
  },
  {
    code: "CONFIG_ERROR",
    test: /^ssh (?:public key )?authentication failed/,
    sentence: (t) =>
      `The SSH server did not accept the sign-in (${t}). Check the user name and the password, key or passphrase, then connect again.`,
  },
  {
    code: "DATABASE_ERROR",
    test: /Connection refused|Can't connect to (?:MySQL )?server on .*\((?:111|115)\)/,
    sentence: (t) =>
      `The database server refused the connection: nothing accepts connections at that host and port (${withoutIoPrefix(t)}). Check that the server is running, and the connection's host and port.`,
  },
  {
    code: "DATABASE_ERROR",
    test: /could not translate host name|Unknown (?:MySQL )?server host|No route to host|Network is unreachable|Can't connect to (?:MySQL )?server on .*\((?:101|113)\)/,
    sentence: (t) =>
      `The database server could not be reached (${withoutIoPrefix(t)}). Check the connection's host name, the network and any firewall between them.`,
  },
  {
    code: "NETWORK_ERROR",
    test: /SSL certificate problem: certificate has expired|SSL certificate problem: certificate is not yet valid/,
    sentence: (t) =>
      `The server answered, but its TLS certificate is outside its dates of validity (${t}). Check the server's certificate and this computer's clock.`,
  },
  {
    code: "NETWORK_ERROR",
    test: /SSL certificate problem:/,
    sentence: (t) =>
      `The server answered, but its TLS certificate is not trusted (${t}). If you trust this server, add the certificate of the authority that signed it to the system's trusted certificates (update-ca-certificates), then start Ostrel again.`,
  },
  {
    code: "NETWORK_ERROR",
    test: /no alternative certificate subject name matches|certificate subject name .* does not match/,
    sentence: (t) =>
      `The server answered, but its TLS certificate is for another name (${t}). Use the host name the certificate was made for.`,
  },
  {
    code: "ROW_CONFLICT",
    // A record saved with the version it was read from, which another writer changed since.
    test: /^.+ changed elsewhere since it was read: .+$/,
    sentence: (t) => {
      const [, record, parts] = /^(.+) changed elsewhere since it was read: (.+)$/.exec(t)!;
      return `The ${record} was changed elsewhere since it was read (${parts}), so nothing was saved. Look at it as it is now, then save again.`;
    },
  },
  {
    code: "HTTP_ERROR",
    // A server that closes with the request still unread resets the connection instead.
    test: /Empty reply from server|(?:Recv|Send) failure: Connection reset by peer/,
    sentence: (t) =>
      `The server closed the connection without answering (${t}). Check that the URL's scheme and port are those the server serves (http:// or https://), and look at the server's log.`,
  },
  // A task step's fields that the program names by their keys: the editor's labels instead.
  {
    code: "VALIDATION_ERROR",
    test: /^Command timeoutSeconds must be between 1 and 3600$/,
    sentence: () => "A command step's time limit must be a whole number of seconds from 1 to 3600.",
  },
  {
    code: "VALIDATION_ERROR",
    test: /^Command workingDirectory cannot contain control characters$/,
    sentence: () => "A command step's working folder cannot contain control characters.",
  },
  {
    code: "VALIDATION_ERROR",
    test: /^unresolved variable: /,
    sentence: (t) =>
      `The variable "${t.replace(/^unresolved variable: /, "")}" is not defined. Define it in Workspace → Variables or in the active environment (Workspace → Environments), or correct its name between {{ and }}.`,
  },
];

function withoutIoPrefix(text: string): string {
  return text.replace(/^error communicating with database: /, "").replace(/\s+/g, " ").trim();
}

/** Code words, as the error's code or as a validation payload. */
const WORD_SENTENCE: Record<string, string> = {
  API_URL_INVALID:
    "The URL is not valid. Enter an absolute http:// or https:// address with a host, and check that each {{variable}} in it resolves.",
  API_HEADER_NAME_INVALID:
    "A header name is not valid. Header names hold only letters, digits and ! # $ % & ' * + - . ^ _ ` | ~, with no spaces or colons: check the Headers tab.",
  API_HEADER_VALUE_INVALID:
    "A header value is not valid: it holds a line break or another control character. Check the Headers tab and the variables used in it.",
  API_AUTH_INVALID: "The request's authorization is incomplete or not valid. Check the fields of the Auth tab.",
  API_AUTH_UNSUPPORTED: "This kind of authorization is not supported here. Choose another one in the Auth tab.",
  API_RESPONSE_TOO_LARGE:
    "The response is larger than the 10 MiB limit, so it was not kept. Ask the server for less (a page or a filter), or fetch the file another way.",
  API_TIMEOUT: "The request timed out. Check that the server answers, or raise the request's time-out.",
  API_CANCELLED: "The request was cancelled before it finished.",
  API_SCRIPT_EXECUTION_FAILED: "A request script failed. The console in the response area shows its message and line.",
  SCRIPT_TIMEOUT: "A request script ran longer than its time limit and was stopped. Look for a loop that does not end.",
  SCRIPT_LENGTH_LIMIT: "A request script is longer than the size limit. Shorten it.",
  SCRIPT_INPUT_LIMIT: "The data given to a request script (request, variables, response) is larger than the script limit.",
  SCRIPT_OUTPUT_LIMIT: "A request script wrote more than the output limit (console lines, variables or tests).",
  SCRIPT_OUTPUT_INVALID: "A request script set a value that cannot be kept (for example a variable that is not text).",
  SCRIPT_OUTPUT_ERROR: "A request script's results could not be read.",
  SCRIPT_RUNTIME_ERROR: "A request script threw an error. The console in the response area shows its message and line.",
  CONNECTION_CREDENTIAL_UNAVAILABLE:
    "The connection's saved password or key could not be read from the keychain. Unlock the keychain, or enter the credential again in the connection's settings.",
  CONNECTION_NOT_FOUND: "The connection was not found. It may have been deleted; reload the list.",
  DB_EXPORT_UNBOUNDED_DATA: "This export has no row limit and could be unbounded. Set a row limit or add a WHERE clause.",
  SSH_COMMAND_TOO_LARGE: "The command is too long to send. Shorten it, or put it in a script file on the server.",
  SSH_PATCH_MULTIPLE_MATCHES: "The text to replace occurs more than once in the file. Make the search text longer so that it matches once.",
  SSH_TASK_INCOMPLETE_REMOTE_STATE:
    "The task stopped part-way, so the server may be left half-changed. Check the server before you run the task again.",
  WORKSPACE_NOT_FOUND: "The workspace was not found. It may have been deleted; choose another one.",
  WORKSPACE_VARIABLE_NOT_FOUND: "The variable was not found. It may have been deleted; reload the variables.",
  WORKSPACE_BUNDLE_INVALID: "The file is not a valid workspace bundle.",
  WORKSPACE_BUNDLE_TOO_LARGE: "The file is larger than a workspace bundle may be.",
  WORKSPACE_BUNDLE_NAME_UNAVAILABLE: "A workspace of that name exists already. Choose another name for the import.",
  WORKSPACE_BUNDLE_CREDENTIAL_UNAVAILABLE:
    "A credential of this workspace could not be read from the system keychain. Unlock the keychain and try again.",
  WORKSPACE_BUNDLE_PASSWORD_REQUIRED: "This file is encrypted. Enter its password.",
  WORKSPACE_BUNDLE_UNSUPPORTED_VERSION: "The file was written by a newer version of Ostrel.",
  WORKSPACE_BUNDLE_DUPLICATE_ID: "The bundle holds two records with the same id, so it cannot be imported.",
  WORKSPACE_BUNDLE_FOLDER_CYCLE: "The bundle's folders contain each other in a loop, so it cannot be imported.",
  WORKSPACE_BUNDLE_FOLDER_DEPTH: "The bundle's folders are nested deeper than the limit.",
  WORKSPACE_BUNDLE_MISSING_REFERENCE: "A record in the bundle refers to another record that the bundle does not hold.",
  WORKSPACE_BUNDLE_INVALID_SQL: "A saved SQL entry in the bundle is not valid.",
  WORKSPACE_BUNDLE_SQL_CONNECTION: "A saved SQL entry in the bundle names a connection that the bundle does not hold.",
  WORKSPACE_BUNDLE_CLEANUP_PENDING: "The import failed, and secrets it had already put in the system keychain could not all be removed yet. They are removed the next time Ostrel cleans up; nothing of the import was kept.",
  FLOW_INVALID_DEFINITION: "The flow needs a name (at most 200 bytes) and 1 to 100 steps.",
  FLOW_INVALID_STEP: "A step needs a unique id of letters, digits, - and _ (at most 80) and a timeout of 1 to 3,600,000 ms.",
  FLOW_INVALID_REFERENCE: "A reference must be a pointer into /inputs, /steps or /probe, written ${/…} or {\"$ref\": \"/…\"}.",
  FLOW_UNSAFE_REFERENCE: "A reference may only use steps that always run before this one (and /probe only in a probe's predicate).",
  FLOW_MISSING_REFERENCE: "A step refers to a step or input that does not exist.",
  FLOW_INVALID_INTERPOLATION: "A {{…}} placeholder in a step is not valid.",
  FLOW_INVALID_BRANCH: "A branch of the flow is not valid.",
  FLOW_BRANCH_MUST_POINT_FORWARD: "A branch must lead to a later step or to $end.",
  FLOW_INVALID_INPUTS: "The run's inputs are not valid for this flow.",
  FLOW_INVALID_INPUT_DEFINITION: "An input needs a name that no other input has.",
  FLOW_INPUTS_OBJECT_REQUIRED: "The run's inputs must be an object of names and values.",
  FLOW_ARGUMENTS_OBJECT_REQUIRED: "The step's arguments must be a JSON object.",
  FLOW_INPUT_TYPE_MISMATCH: "The default does not match the input's type.",
  FLOW_REQUIRED_INPUT_MISSING: "A required input of the flow has no value. Fill it in before running.",
  FLOW_UNKNOWN_ARGUMENT: "A step names an argument that its action does not take.",
  FLOW_UNKNOWN_SECRET_INPUT: "A step names a secret input that the flow does not define.",
  FLOW_INLINE_SECRET_NOT_ALLOWED: "A secret may appear only as a reference to an input, not as plain text.",
  FLOW_SECRET_DEFAULT_NOT_ALLOWED: "A secret input cannot have a default.",
  FLOW_REVISION_CONFLICT: "The flow was changed elsewhere since you opened it. Reload it to see the stored version, then make your change again.",
  FLOW_CONFIRMATION_STALE: "The flow or a resource it uses changed after you confirmed the run. Confirm it again.",
  FLOW_RESOURCE_CHANGED: "A request, query or task that the flow uses changed since the run was confirmed.",
  FLOW_RESOURCE_MISSING: "The connection this step names is not in the workspace.",
  FLOW_RESOURCE_SNAPSHOT_TOO_LARGE: "A resource that the flow uses is too large to keep with the run.",
  FLOW_OUTPUT_TOO_LARGE: "A step produced more output than a flow keeps.",
  FLOW_HISTORY_LIMIT: "The flow's run history is full. Clear old runs to start new ones.",
  FLOW_MAX_ATTEMPTS: "A step's number of attempts is outside the allowed range.",
  FLOW_INVALID_PAGE_LIMIT: "A step's page limit is outside the allowed range.",
  FLOW_INVALID_POLL_BOUNDS: "A poll needs an interval of 10 to 60,000 ms and 1 to 1,000 attempts.",
  FLOW_INVALID_WAIT_UNTIL_BOUNDS: "A wait-until needs an interval of 10 to 60,000 ms and at most 1,000 attempts.",
  FLOW_WAIT_EXCEEDS_TIMEOUT: "The wait must be shorter than the step's timeout.",
  FLOW_EXPECTED_ARRAY: "A step expected a list of values.",
  FLOW_EXPECTED_NUMBER: "A step expected a number.",
  FLOW_FAILURE_CONDITION: "A step's failure condition was met, so the flow stopped.",
  FLOW_SQL_REQUIRED: "An SQL step needs a statement in its \"sql\" argument.",
  FLOW_SQL_SINGLE_STATEMENT_REQUIRED: "A database step runs one statement: split the SQL into several steps.",
  FLOW_PROBE_REQUIRES_READ_ONLY_CONNECTION: "A probe step must use a read-only connection.",
  FLOW_PROBE_REQUIRES_READ_OPERATION: "A probe step may only read.",
  FLOW_SSH_PROBE_UNSUPPORTED: "A wait-until cannot probe with an SSH task.",
  FLOW_SSH_INPUT_REQUIRED: "An SSH step needs a value for each of its task's inputs.",
  FLOW_SSH_RUN_MISSING: "The SSH task run of a step was not found.",
  FLOW_SSH_FAILED: "An SSH step failed. Its log shows the command's output.",
  FLOW_API_ARGUMENT_TYPE: "An API step's argument has the wrong type.",
  FLOW_API_PAIRS_REQUIRED: "An API step's headers or query must be a list of name and value pairs.",
  FLOW_API_PATCH_KEY_REQUIRED: "An API step's change names no field.",
  FLOW_API_REPLACE_PATCH_CONFLICT: "An API step both replaces and changes the same field.",
  FLOW_API_SCRIPT_OR_MULTIPART_UNSUPPORTED: "Requests with scripts or multipart bodies cannot run in a flow.",
  FLOW_TIMEOUT: "The flow ran longer than its time-out and was stopped.",
  FLOW_CANCELLED: "The flow was cancelled.",
  FLOW_INTERRUPTED: "The flow was interrupted when Ostrel stopped. Start it again.",
  FLOW_RUN_LEASE_LOST: "The flow run was taken over or ended elsewhere.",
  FLOW_ACTION_FAILED: "A flow step failed.",
  HTTP_STATUS_FAILED: "The server answered with an error status.",
  SSH_TASK_MISSING: "The SSH task this step names is not in the workspace.",
  WORKSPACE_BUNDLE_UNLOCK_FAILED: "The file could not be opened with this password: the password is wrong, or the file is damaged.",
  MCP_CALL_CANCELLED: "The call was cancelled.",
};

const CODE_WORD = /^[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+$/;

export interface ErrorParts {
  /** What happened and what to do. */
  sentence: string;
  /** The code (and code word) shown as a detail, e.g. "VALIDATION_ERROR · API_URL_INVALID". */
  code: string;
}

function sentenceCase(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return trimmed;
  const first = trimmed[0]!.toUpperCase() + trimmed.slice(1);
  return /[.!?…)]$/.test(first) ? first : `${first}.`;
}

/** Code words that carry a value in their last part. */
function patternSentence(word: string): string | undefined {
  const status = /^FLOW_HTTP_STATUS_(\d{3})$/.exec(word);
  if (status) return `An API step's response had status ${status[1]}, which the step counts as a failure.`;
  return undefined;
}

function withoutStop(text: string): string {
  return text.replace(/[.]$/, "");
}

/** The sentence for an error's code and message (an AppError's two fields). */
export function errorParts(code: string, message: string): ErrorParts {
  const prefix = KIND_PREFIX[code] ?? Object.values(KIND_PREFIX).find((p) => message.startsWith(p));
  const payload = (prefix && message.startsWith(prefix) ? message.slice(prefix.length) : message).trim();
  const word = CODE_WORD.test(payload) ? payload : null;
  const detail = word && word !== code ? `${code} · ${word}` : code;
  if (word) return { sentence: WORD_SENTENCE[word] ?? patternSentence(word) ?? `Ostrel refused the action (${word}).`, code: detail };
  if (payload === "" && WORD_SENTENCE[code]) return { sentence: WORD_SENTENCE[code]!, code: detail };
  const known = TEXT_SENTENCE.find((s) => s.code === code && s.test.test(payload));
  if (known) return { sentence: known.sentence(withoutStop(payload)), code: detail };
  const kind = KIND_SENTENCE[code];
  return { sentence: sentenceCase(kind ? kind(withoutStop(payload)) : payload), code: detail };
}

/** The code of an error's message by the prefix its kind puts first, or null (a test result's message carries no code). */
export function codeOfMessage(message: string): string | null {
  return Object.entries(KIND_PREFIX).find(([, prefix]) => message.startsWith(prefix))?.[0] ?? null;
}

/** A failure's message without its code (a test result's), as one line: the sentence and the code its prefix names. */
export function messageLine(message: string): string {
  const code = codeOfMessage(message);
  return code ? errorLine(code, message) : message;
}

/** The sentence followed by its code, as one line of text. */
export function errorLine(code: string, message: string): string {
  const parts = errorParts(code, message);
  return `${parts.sentence} (${parts.code})`;
}

/** The sentence for one code word, if the table has one. */
export function codeWordSentence(word: string): string | undefined {
  return WORD_SENTENCE[word];
}

/** Every code word the table has a sentence for (the tests check the engines' codes against it). */
export function knownCodeWords(): string[] {
  return Object.keys(WORD_SENTENCE);
}
