// Reference results for the URL helpers of the HTTP engine, computed with the platform's
// WHATWG URL and URLSearchParams.
// Usage: node api_url_oracle.js <inputs.json>; prints one JSON object of results.
// Input: {"build": [[url, [[key, value, enabled], ...]], ...], "decode": [component, ...]}.
'use strict';
const fs = require('fs');

const WHITE_SPACE = '[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const TRIM = new RegExp(`^${WHITE_SPACE}+|${WHITE_SPACE}+$`, 'g');

function parse(s) {
  try { return new URL(s); } catch { return null; }
}

// The URL with the enabled, non-empty-keyed pairs appended to its query text as it stands.
function buildUrl(input, pairs) {
  const u = parse(input.replace(TRIM, ''));
  if (!u) return null;
  const href = u.href;
  const hashPos = href.indexOf('#');
  const beforeHash = hashPos < 0 ? href : href.slice(0, hashPos);
  const fragment = hashPos < 0 ? '' : href.slice(hashPos);
  const q = beforeHash.indexOf('?');
  const base = q < 0 ? beforeHash : beforeHash.slice(0, q);
  let query = q < 0 ? '' : beforeHash.slice(q + 1);
  for (const [key, value, enabled] of pairs) {
    if (!enabled || key === '') continue;
    if (query !== '') query += '&';
    query += new URLSearchParams([[key, value]]).toString();
  }
  return base + '?' + query + fragment;
}

function decode(component) {
  const u = parse('https://placeholder.invalid/?' + component);
  if (!u) return null;
  for (const [k, v] of u.searchParams) return [k, v];
  return null;
}

const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify({
  build: inputs.build.map(([url, pairs]) => buildUrl(url, pairs)),
  decode: inputs.decode.map(decode),
}));
