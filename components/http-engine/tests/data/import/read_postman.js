// Reads a Postman v2.1 collection with Postman's collection SDK and prints what the import
// must agree with: one JSON array of requests in tree order, each
// {folder (path joined by " / "), name, method, url (without its query), query and headers
// ([key, value, enabled] each), mode (body mode or ""), auth (effective auth type)}.
// Usage: NODE_PATH=<node_modules> node read_postman.js <collection.json>
'use strict';
const fs = require('fs');
const sdk = require('postman-collection');

const collection = new sdk.Collection(JSON.parse(fs.readFileSync(process.argv[2], 'utf8')));
const out = [];
collection.forEachItem((item) => {
  const folders = [];
  for (let p = item.parent(); p && p !== collection; p = p.parent()) folders.unshift(p.name);
  const auth = item.getAuth();
  const pairs = (list) => list.map((p) => [p.key, p.value, !p.disabled]);
  const url = item.request.url;
  out.push({
    folder: folders.join(' / '),
    name: item.name,
    method: item.request.method,
    url: url.toString().split('?')[0],
    query: pairs(url.query.all()),
    headers: pairs(item.request.headers.all()),
    mode: (item.request.body && item.request.body.mode) || '',
    auth: auth ? auth.type : 'noauth',
  });
});
process.stdout.write(JSON.stringify(out) + '\n');
