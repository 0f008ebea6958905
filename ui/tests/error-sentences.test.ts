import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { codeWordSentence, errorLine, errorParts, messageLine } from "../src/native/error-sentences";

describe("error sentences", () => {
  it("says what happened in words and keeps the code as a detail", () => {
    const cases: { code: string; message: string; sentence: RegExp; detail: string }[] = [
      { code: "VALIDATION_ERROR", message: "validation error: API_URL_INVALID", sentence: /^The URL is not valid\./, detail: "VALIDATION_ERROR · API_URL_INVALID" },
      { code: "API_RESPONSE_TOO_LARGE", message: "validation error: API_RESPONSE_TOO_LARGE", sentence: /10 MiB limit/, detail: "API_RESPONSE_TOO_LARGE" },
      { code: "VALIDATION_ERROR", message: "validation error: API_HEADER_NAME_INVALID", sentence: /Headers tab/, detail: "VALIDATION_ERROR · API_HEADER_NAME_INVALID" },
      {
        code: "DATABASE_ERROR",
        message: 'database error: relation "nope" does not exist',
        sentence: /^The database reported an error: relation "nope" does not exist\.$/,
        detail: "DATABASE_ERROR",
      },
      {
        code: "DATABASE_ERROR",
        message: 'database error: error returned from database: password authentication failed for user "ostrel"',
        sentence: /^The database reported an error: password authentication failed for user "ostrel"\.$/,
        detail: "DATABASE_ERROR",
      },
      { code: "NOT_FOUND", message: "not found: connection", sentence: /^The connection was not found\./, detail: "NOT_FOUND" },
      {
        code: "ROW_CONFLICT",
        message: "row conflict: api request changed elsewhere since it was read: name, url",
        sentence: /^The api request was changed elsewhere since it was read \(name, url\), so nothing was saved\./,
        detail: "ROW_CONFLICT",
      },
      { code: "VALIDATION_ERROR", message: "validation error: ssh input cannot be empty", sentence: /^Ssh input cannot be empty\.$/, detail: "VALIDATION_ERROR" },
      { code: "HTTP_STATUS_FAILED", message: "HTTP response status: 503", sentence: /error status \(HTTP response status: 503\)/, detail: "HTTP_STATUS_FAILED" },
      { code: "cloud_sync_invalid_data", message: "Cloud Sync rejected invalid data.", sentence: /^Cloud Sync rejected invalid data\.$/, detail: "cloud_sync_invalid_data" },
      {
        code: "CONFIG_ERROR",
        message: "configuration error: ssh connection to 127.0.0.1:2222 failed: Failed to connect: Connection refused",
        sentence: /^The SSH server refused the connection: .*127\.0\.0\.1:2222 failed: Failed to connect: Connection refused\)\. Check that the server is running/,
        detail: "CONFIG_ERROR",
      },
      ...["ssh authentication failed: invalid credentials", "ssh public key authentication failed: key rejected by server"].map((text) => ({
        code: "CONFIG_ERROR",
        message: `configuration error: ${text}`,
        sentence: /^The SSH server did not accept the sign-in \(ssh .*\)\. Check the user name and the password, key or passphrase/,
        detail: "CONFIG_ERROR",
      })),
      ...[
        "ssh connection to nowhere.invalid:22 failed: Failed to resolve hostname nowhere.invalid (Name or service not known)",
        "ssh connection to 10.255.255.1:22 timed out after 15s",
        "ssh connection to 10.0.0.9:22 failed: Failed to connect: No route to host",
      ].map((text) => ({ code: "CONFIG_ERROR", message: `configuration error: ${text}`, sentence: /^The SSH server could not be reached \(ssh connection to /, detail: "CONFIG_ERROR" })),
      { code: "CONFIG_ERROR", message: "configuration error: ssh private key file not found: /k", sentence: /^The settings could not be used: ssh private key/, detail: "CONFIG_ERROR" },
      { code: "VALIDATION_ERROR", message: "validation error: SOMETHING_NEW_HERE", sentence: /SOMETHING_NEW_HERE/, detail: "VALIDATION_ERROR · SOMETHING_NEW_HERE" },
    ];
    for (const c of cases) {
      const parts = errorParts(c.code, c.message);
      assert.match(parts.sentence, c.sentence, c.message);
      assert.equal(parts.code, c.detail, c.message);
      assert.doesNotMatch(parts.sentence, /validation error:|database error:/, c.message);
    }
    assert.equal(errorLine("NOT_FOUND", "not found: flow").endsWith(" (NOT_FOUND)"), true);
  });

  it("reads what a driver, curl or the resolver said, and says what to check", () => {
    const cases: { code: string; message: string; sentence: RegExp; not?: RegExp }[] = [
      {
        code: "DATABASE_ERROR",
        message:
          'database error: error communicating with database: connection to server at "127.0.0.1", port 41234 failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?',
        sentence: /^The database server refused the connection: .*port 41234 failed: Connection refused Is the server .* Check that the server is running, and the connection's host and port\.$/,
        not: /time-out|timed out|reported an error/,
      },
      {
        code: "DATABASE_ERROR",
        message: "database error: error communicating with database: Can't connect to server on '127.0.0.1' (115)",
        sentence: /^The database server refused the connection: .*Check that the server is running/,
      },
      {
        code: "DATABASE_ERROR",
        message: 'database error: error communicating with database: could not translate host name "db.invalid" to address: Name or service not known',
        sentence: /^The database server could not be reached \(could not translate host name .*\)\. Check the connection's host name/,
      },
      {
        code: "NETWORK_ERROR",
        message: "API network error: SSL certificate problem: self-signed certificate",
        sentence: /^The server answered, but its TLS certificate is not trusted \(SSL certificate problem: self-signed certificate\)\. .*authority that signed it to the system's trusted certificates/,
        not: /could not reach|proxy/,
      },
      {
        code: "NETWORK_ERROR",
        message: "API network error: SSL certificate problem: certificate has expired",
        sentence: /outside its dates of validity/,
      },
      {
        code: "HTTP_ERROR",
        message: "http error: Empty reply from server",
        sentence: /^The server closed the connection without answering \(Empty reply from server\)\./,
        not: /could not be made/,
      },
      {
        code: "HTTP_ERROR",
        message: "http error: Recv failure: Connection reset by peer",
        sentence: /^The server closed the connection without answering \(Recv failure: Connection reset by peer\)\./,
        not: /could not be made/,
      },
      {
        code: "VALIDATION_ERROR",
        message: "validation error: unresolved variable: nope",
        sentence: /^The variable "nope" is not defined\. Define it in Workspace → Variables or in the active environment/,
      },
      {
        code: "VALIDATION_ERROR",
        message: "validation error: Command timeoutSeconds must be between 1 and 3600",
        sentence: /^A command step's time limit must be a whole number of seconds from 1 to 3600\.$/,
      },
      // Other texts of the same kinds keep the kind's sentence.
      { code: "NETWORK_ERROR", message: "API network error: Failed to connect to 127.0.0.1 port 9", sentence: /^The request could not reach the server: Failed to connect/ },
      { code: "DATABASE_ERROR", message: 'database error: relation "t" does not exist', sentence: /^The database reported an error: relation "t"/ },
    ];
    for (const c of cases) {
      const parts = errorParts(c.code, c.message);
      assert.match(parts.sentence, c.sentence, c.message);
      if (c.not) assert.doesNotMatch(parts.sentence, c.not, c.message);
      assert.equal(parts.code, c.code, c.message);
    }
  });

  it("reads a test result's message by the prefix its kind put first, and leaves a sentence as it is", () => {
    const cases: [message: string, line: RegExp][] = [
      ["configuration error: ssh connection to 127.0.0.1:9 failed: Failed to connect: Connection refused", /^The SSH server refused the connection: .* \(CONFIG_ERROR\)$/],
      ['database error: error returned from database: password authentication failed for user "u"', /^The database reported an error: password authentication failed for user "u"\. \(DATABASE_ERROR\)$/],
      ["Connected to PostgreSQL.", /^Connected to PostgreSQL\.$/],
    ];
    for (const [message, line] of cases) assert.match(messageLine(message), line, message);
  });

  it("has a sentence for every code word the engines answer with", () => {
    // The code words are the upper-case payloads the C++ code passes to its errors, and the
    // codes the error kinds promote.
    // The repository's root: the first folder above the compiled test, or above the folder the
    // tests run in, that holds the engines.
    // (A build folder has a components/ostrel-core of its own, without the sources.)
    const marker = join("components", "ostrel-core", "src", "app_error.cpp");
    const rootAbove = (start: string) => {
      let dir = start;
      while (!existsSync(join(dir, marker)) && dirname(dir) !== dir) dir = dirname(dir);
      return existsSync(join(dir, marker)) ? dir : null;
    };
    const root = rootAbove(dirname(fileURLToPath(import.meta.url))) ?? rootAbove(process.cwd());
    assert.ok(root, "the repository's sources were not found");
    const sources: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) {
          if (name !== "tests" && name !== "node_modules") walk(path);
        } else if (/\.(cpp|hpp)$/.test(name)) sources.push(readFileSync(path, "utf8"));
      }
    };
    for (const top of ["components", "apps"]) walk(join(root, top));
    assert.ok(sources.length > 0);
    const words = new Set<string>();
    for (const text of sources) {
      for (const m of text.matchAll(/AppError::(?:validation|not_found|unsupported)\("([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)"\)/g)) words.add(m[1]!);
    }
    const promoted = /kPromotedValidationCodes\[\] = \{([^}]*)\}/.exec(sources.join("\n"));
    for (const m of (promoted?.[1] ?? "").matchAll(/"([A-Z_]+)"/g)) words.add(m[1]!);
    assert.ok(words.has("API_URL_INVALID"));
    const missing = [...words].filter((w) => codeWordSentence(w) === undefined);
    assert.deepEqual(missing, []);
  });
});
