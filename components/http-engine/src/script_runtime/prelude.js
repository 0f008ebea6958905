// Set-up of every request-script run, evaluated as strict global code before the user
// script. It reads the run's input document, builds the script API (pm, console), installs
// the result collector and takes away the globals that lead to code loading, timers, the
// network or new code. Everything else stays inside this function's scope.
(function (global) {
  "use strict";

  const input = JSON.parse(global.__OSTREL_INPUT_JSON);
  const writeJson = JSON.stringify.bind(JSON);
  const parseJson = JSON.parse.bind(JSON);
  delete global.__OSTREL_INPUT_JSON;

  const limits = Object.freeze({ logCount: 100, logEntry: 8192, logTotal: 65536, tests: 100 });
  const sensitiveKey =
    /authorization|cookie|proxy-authorization|x-api-key|x-auth-token|password|passwd|token|secret|private[_-]?key|api[_-]?key|credential|license[_-]?key/i;
  const redactions = input.redactions.filter((entry) => typeof entry === "string" && entry.length >= 1);
  const logs = [];
  const tests = [];
  let logSize = 0;
  let environmentChanged = false;

  // ------------------------------------------------------------- working state

  function toMap(list) {
    const map = new Map();
    for (const entry of list) {
      map.set(entry.key, { key: entry.key, value: entry.value, enabled: entry.enabled });
    }
    return map;
  }

  const environment = toMap(input.environment);
  const variables = toMap(input.variables);
  const request = {
    method: input.request.method,
    url: input.request.url,
    headers: input.request.headers.map((h) => ({ key: h.key, value: h.value, enabled: h.enabled })),
    body: { raw: input.request.bodyRaw === undefined ? null : input.request.bodyRaw },
  };

  // ------------------------------------------------------------- display and redaction

  function redactString(value) {
    let text = String(value);
    for (const secret of redactions) {
      text = text.split(secret).join("[REDACTED]");
    }
    return text;
  }

  function defineData(target, key, value) {
    Object.defineProperty(target, key, { value, writable: true, enumerable: true, configurable: true });
  }

  function sanitize(value, depth, seen) {
    if (typeof value === "string") return redactString(value);
    if (value === null || typeof value !== "object") return value;
    if (depth >= 5) return "[Max depth]";
    if (seen.has(value)) return "[Circular]";
    seen.add(value);
    if (Array.isArray(value)) {
      const items = [];
      for (let i = 0; i < value.length; i++) items.push(sanitize(value[i], depth + 1, seen));
      return items;
    }
    const out = {};
    for (const key of Object.keys(value)) {
      defineData(out, key, sensitiveKey.test(key) ? "[REDACTED]" : sanitize(value[key], depth + 1, seen));
    }
    return out;
  }

  function display(value) {
    if (typeof value === "string") {
      const text = redactString(value);
      const trimmed = text.trim();
      if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
        let parsed;
        try {
          parsed = parseJson(text);
        } catch (error) {
          return text;
        }
        return writeJson(sanitize(parsed, 0, new Set()));
      }
      return text;
    }
    if (value === undefined) return "undefined";
    try {
      return writeJson(sanitize(value, 0, new Set()));
    } catch (error) {
      return redactString(String(value));
    }
  }

  function pushLog(level, args) {
    if (logs.length >= limits.logCount || logSize >= limits.logTotal) return;
    const parts = [];
    for (let i = 0; i < args.length; i++) parts.push(display(args[i]));
    let message = parts.join(" ");
    const suffix = " [truncated]";
    if (message.length > limits.logEntry) {
      message = message.slice(0, limits.logEntry - suffix.length) + suffix;
    }
    const remaining = limits.logTotal - logSize;
    if (message.length > remaining) {
      message =
        remaining > suffix.length ? message.slice(0, remaining - suffix.length) + suffix : suffix.slice(0, remaining);
    }
    logSize += message.length;
    logs.push({ level, message, sequence: logs.length });
  }

  // ------------------------------------------------------------- variables

  function variableName(name) {
    const key = String(name).trim();
    if (key === "") throw new Error("Variable name cannot be empty");
    return key;
  }

  function enabledValue(map, name) {
    const entry = map.get(String(name));
    return entry !== undefined && entry.enabled ? entry.value : undefined;
  }

  function requireEnvironment() {
    if (!input.hasEnvironment) throw new Error("No active workspace environment is selected");
  }

  const environmentApi = Object.freeze({
    get(name) {
      return enabledValue(environment, name);
    },
    set(name, value) {
      requireEnvironment();
      const key = variableName(name);
      environment.set(key, { key, value: String(value), enabled: true });
      environmentChanged = true;
    },
    unset(name) {
      requireEnvironment();
      environment.delete(variableName(name));
      environmentChanged = true;
    },
  });

  const variablesApi = Object.freeze({
    get(name) {
      const own = enabledValue(variables, name);
      return own !== undefined ? own : enabledValue(environment, name);
    },
    set(name, value) {
      const key = variableName(name);
      variables.set(key, { key, value: String(value), enabled: true });
    },
    unset(name) {
      variables.delete(variableName(name));
    },
  });

  // ------------------------------------------------------------- headers

  function sameName(key, name) {
    return String(key).toLowerCase() === String(name).toLowerCase();
  }

  function enabledHeader(list, name) {
    for (const header of list) {
      if (header.enabled && sameName(header.key, name)) return header.value;
    }
    return undefined;
  }

  function textOf(value) {
    return value === null || value === undefined ? "" : String(value);
  }

  const headers = request.headers;
  Object.defineProperty(request, "headers", { value: headers, writable: false, enumerable: true, configurable: true });
  headers.get = function get(name) {
    return enabledHeader(headers, name);
  };
  headers.upsert = function upsert(item) {
    if (item === null || typeof item !== "object") throw new Error("Header upsert requires { key, value }");
    const key = textOf(item.key).trim();
    if (key === "") throw new Error("Header key cannot be empty");
    const value = textOf(item.value);
    for (const header of headers) {
      if (sameName(header.key, key)) {
        header.key = key;
        header.value = value;
        header.enabled = true;
        return;
      }
    }
    headers.push({ key, value, enabled: true });
  };
  headers.remove = function remove(name) {
    for (let i = headers.length - 1; i >= 0; i--) {
      if (sameName(headers[i].key, name)) headers.splice(i, 1);
    }
  };

  // ------------------------------------------------------------- response

  let response;
  if (input.response !== null && input.response !== undefined) {
    const source = input.response;
    const bodyText = function () {
      if (source.bodyError !== null && source.bodyError !== undefined) throw new Error(String(source.bodyError));
      return source.body === null || source.body === undefined ? "" : source.body;
    };
    response = Object.freeze({
      code: source.code,
      status: source.status,
      responseTime: source.responseTime,
      headers: Object.freeze({
        get(name) {
          return enabledHeader(source.headers, name);
        },
      }),
      text() {
        return bodyText();
      },
      json() {
        const text = bodyText();
        try {
          return parseJson(text);
        } catch (error) {
          throw new Error("Response body is not valid JSON: " + (error && error.message));
        }
      },
    });
  }

  // ------------------------------------------------------------- tests and expectations

  function test(name, callback) {
    if (tests.length >= limits.tests) throw new Error("Script test count limit exceeded");
    const started = Date.now();
    let passed = true;
    let errorMessage = null;
    try {
      const result = callback();
      if (
        result !== null &&
        (typeof result === "object" || typeof result === "function") &&
        typeof result.then === "function"
      ) {
        passed = false;
        errorMessage = "Async tests are not supported";
      }
    } catch (error) {
      passed = false;
      errorMessage = display(error && error.message ? error.message : String(error));
    }
    tests.push({ name: String(name), passed, errorMessage, durationMs: Date.now() - started });
  }

  function deepEqual(a, b) {
    if (Object.is(a, b)) return true;
    if (a === null || b === null || typeof a !== "object" || typeof b !== "object") return false;
    if (Array.isArray(a) !== Array.isArray(b)) return false;
    const keysA = Object.keys(a).sort();
    const keysB = Object.keys(b).sort();
    if (keysA.length !== keysB.length) return false;
    for (let i = 0; i < keysA.length; i++) {
      if (keysA[i] !== keysB[i]) return false;
    }
    for (const key of keysA) {
      if (!deepEqual(a[key], b[key])) return false;
    }
    return true;
  }

  function expect(actual) {
    const be = {};
    Object.defineProperty(be, "ok", {
      enumerable: true,
      get() {
        if (!actual) throw new Error("expected " + display(actual) + " to be truthy");
        return true;
      },
    });
    const to = {
      equal(expected) {
        if (!Object.is(actual, expected)) {
          throw new Error("expected " + display(actual) + " to equal " + display(expected));
        }
      },
      eql(expected) {
        if (!deepEqual(actual, expected)) {
          throw new Error("expected " + display(actual) + " to deeply equal " + display(expected));
        }
      },
      be,
      have: {
        property(name) {
          const holder = actual !== null && (typeof actual === "object" || typeof actual === "function");
          if (!holder || !Object.prototype.hasOwnProperty.call(actual, name)) {
            throw new Error("expected value to have property " + String(name));
          }
          return actual[name];
        },
      },
    };
    return { to };
  }

  // ------------------------------------------------------------- globals

  const pm = Object.freeze({
    environment: environmentApi,
    variables: variablesApi,
    request,
    response,
    test,
    expect,
  });
  const console = Object.freeze({
    log(...args) {
      pushLog("log", args);
    },
    warn(...args) {
      pushLog("warn", args);
    },
    error(...args) {
      pushLog("error", args);
    },
  });
  Object.defineProperty(global, "pm", { value: pm, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(global, "console", { value: console, writable: false, enumerable: false, configurable: false });

  // Lone surrogates (a console line cut inside a pair, or a script's own text) become
  // U+FFFD, so that the result is well-formed UTF-8.
  const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
  function wellFormed(key, value) {
    return typeof value === "string" ? value.replace(loneSurrogate, "\ufffd") : value;
  }

  function collect() {
    const outHeaders = [];
    for (const header of request.headers) {
      if (header === null || typeof header !== "object") throw new TypeError("request header entries must be objects");
      outHeaders.push({ key: String(header.key), value: String(header.value), enabled: Boolean(header.enabled) });
    }
    const raw = request.body.raw;
    const result = {
      request: {
        method: String(request.method),
        url: String(request.url),
        headers: outHeaders,
        bodyRaw: raw === null || raw === undefined ? null : String(raw),
      },
      environment: Array.from(environment.values()),
      variables: Array.from(variables.values()),
      environmentChanged,
      console: logs,
      tests,
    };
    const text = writeJson(result);
    // The writer escapes lone surrogates as \udXXX; only then is the slower pass needed.
    return text.includes("\\ud") ? writeJson(result, wellFormed) : text;
  }
  Object.defineProperty(global, "__ostrelExport", {
    value: collect,
    writable: false,
    enumerable: false,
    configurable: true,
  });

  const blocked = [
    "require",
    "process",
    "fetch",
    "WebSocket",
    "window",
    "document",
    "navigator",
    "setTimeout",
    "setInterval",
    "queueMicrotask",
    "Promise",
    "eval",
    "Function",
  ];
  for (const name of blocked) {
    Object.defineProperty(global, name, { value: undefined, writable: false, enumerable: false, configurable: false });
  }

  // Every kind of function reaches a compiler through its prototype's constructor.
  const functionKinds = [function () {}, function* () {}, async function () {}, async function* () {}];
  for (const kind of functionKinds) {
    try {
      Object.defineProperty(Object.getPrototypeOf(kind), "constructor", {
        value: undefined,
        writable: false,
        enumerable: false,
        configurable: false,
      });
    } catch (error) {
      // left as it is
    }
  }
})(globalThis);
