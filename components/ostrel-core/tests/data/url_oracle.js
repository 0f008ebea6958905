// Reference results for the URL tests, computed with the platform's WHATWG URL API.
// Usage: node url_oracle.js <inputs.json>; prints one JSON array of result objects.
// An input is a URL text or an array [relative reference, base URL].
'use strict';
const fs = require('fs');

const WHITE_SPACE = '[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const TRIM = new RegExp(`^${WHITE_SPACE}+|${WHITE_SPACE}+$`, 'g');
const KEY_WORDS = new Set([
  'authorization', 'cookie', 'proxy-authorization', 'x-api-key', 'x-auth-token', 'password', 'passwd',
  'token', 'access_token', 'refresh_token', 'secret', 'private_key', 'api_key', 'license_key',
  // Names of the inputs that the shared name rule reads as secret by their words.
  'client_secret', 'apikey', 'x_api_key',
]);
const asciiLower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
const isSensitiveKey = (k) => KEY_WORDS.has(asciiLower(k.replace(TRIM, '')));

function parse(s, base) {
  try { return base === undefined ? new URL(s) : new URL(s, base); } catch { return null; }
}

// The query with its "?" kept even when empty (the URL API drops an empty one).
function splitHref(u) {
  const href = u.href;
  const hashPos = href.indexOf('#');
  const beforeHash = hashPos < 0 ? href : href.slice(0, hashPos);
  const q = beforeHash.indexOf('?');
  return {
    beforeQuery: q < 0 ? beforeHash : beforeHash.slice(0, q),
    query: q < 0 ? null : beforeHash.slice(q + 1),
    fragmentPart: hashPos < 0 ? '' : href.slice(hashPos),
  };
}

// Text that is not a URL: sensitive values between the first "?" and the next "#".
function redactRawQuery(s) {
  const q = s.indexOf('?');
  if (q < 0) return s;
  let end = s.indexOf('#', q + 1);
  if (end < 0) end = s.length;
  const pieces = s.slice(q + 1, end).split('&').map((piece) => {
    const eq = piece.indexOf('=');
    if (eq < 0 || eq === piece.length - 1) return piece;
    const name = new URLSearchParams('n=' + piece.slice(0, eq)).get('n');
    return isSensitiveKey(name) ? piece.slice(0, eq + 1) + '%3Credacted%3E' : piece;
  });
  return s.slice(0, q + 1) + pieces.join('&') + s.slice(end);
}

function redactUrlQuery(s) {
  const u = parse(s);
  if (!u) return redactRawQuery(s);
  const parts = splitHref(u);
  if (parts.query === null) return s;
  const pairs = [...u.searchParams].map(([k, v]) => [k, isSensitiveKey(k) ? '<redacted>' : v]);
  return parts.beforeQuery + '?' + new URLSearchParams(pairs).toString() + parts.fragmentPart;
}

function redactPasswordForDisplay(s) {
  const schemeEnd = s.indexOf('://');
  if (schemeEnd < 0) return s;
  const start = schemeEnd + 3;
  const firstAt = s.indexOf('@', start);
  if (firstAt < 0) return s;
  let end = s.length;
  for (const d of ['/', '?', '#']) {
    const i = s.indexOf(d, firstAt + 1);
    if (i >= 0 && i < end) end = i;
  }
  const at = s.lastIndexOf('@', end - 1);
  const colon = s.indexOf(':', start);
  if (colon < 0 || colon > at || colon + 1 === at) return s;
  return s.slice(0, colon + 1) + '<redacted>' + s.slice(at);
}

function redactPairs(s) {
  return s.split(';').map((piece) => {
    const eq = piece.indexOf('=');
    return eq >= 0 && isSensitiveKey(piece.slice(0, eq)) ? piece.slice(0, eq + 1) + '<redacted>' : piece;
  }).join(';');
}

function redactConnectionString(s) {
  if (parse(s)) return redactPairs(redactPasswordForDisplay(redactUrlQuery(s)));
  const masked = redactRawQuery(s);
  if (masked.includes('://') && masked.includes('@')) return redactPasswordForDisplay(masked);
  return redactPairs(masked);
}

const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((item) => {
  const [input, base] = Array.isArray(item) ? item : [item, undefined];
  const u = parse(input, base);
  const r = { input, ok: u !== null };
  if (u) {
    const parts = splitHref(u);
    Object.assign(r, {
      href: u.href, origin: u.origin, protocol: u.protocol, username: u.username, password: u.password,
      host: u.host, hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
      query: parts.query,
    });
  }
  if (base === undefined) {
    r.redact_url_query = redactUrlQuery(input);
    r.redact_connection_string = redactConnectionString(input);
  }
  return r;
});
process.stdout.write(JSON.stringify(out));
