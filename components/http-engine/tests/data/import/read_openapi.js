// Validates OpenAPI descriptions with @apidevtools/swagger-parser (references resolved by it)
// and prints, per file, the operations the import must agree with: one JSON array per line of
// [METHOD, path, summary or operationId or "", first tag or "", query names, header names],
// paths in byte order and the methods of a path in alphabetical order; or {"error": text}.
// Usage: NODE_PATH=<node_modules> node read_openapi.js <file>...
'use strict';
const SwaggerParser = require('@apidevtools/swagger-parser');

const METHODS = ['delete', 'get', 'head', 'options', 'patch', 'post', 'put', 'trace'];

async function read(file) {
  const api = await SwaggerParser.validate(file);
  const out = [];
  for (const path of Object.keys(api.paths).sort()) {
    const item = api.paths[path];
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      const params = [...(item.parameters || []), ...(op.parameters || [])];
      const names = (where) => params.filter((p) => p.in === where).map((p) => p.name);
      out.push([method.toUpperCase(), path, op.summary || op.operationId || '', (op.tags || [''])[0],
        names('query'), names('header')]);
    }
  }
  return out;
}

(async () => {
  for (const file of process.argv.slice(2)) {
    try {
      process.stdout.write(JSON.stringify(await read(file)) + '\n');
    } catch (e) {
      process.stdout.write(JSON.stringify({ error: String(e.message) }) + '\n');
    }
  }
})();
