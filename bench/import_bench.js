// Times @apidevtools/swagger-parser's parse of one OpenAPI file inside node (start-up and the
// first, warming call excluded) and prints the mean seconds of the timed calls.
// Usage: NODE_PATH=<node_modules> node import_bench.js <file> <rounds>
'use strict';
const SwaggerParser = require('@apidevtools/swagger-parser');

(async () => {
  const file = process.argv[2];
  const rounds = Number(process.argv[3] || 1);
  await SwaggerParser.parse(file);
  let total = 0n;
  for (let i = 0; i < rounds; i++) {
    const start = process.hrtime.bigint();
    const api = await SwaggerParser.parse(file);
    total += process.hrtime.bigint() - start;
    if (Object.keys(api.paths).length === 0) throw new Error('no paths');
  }
  process.stdout.write(`${Number(total) / 1e9 / rounds}\n`);
})().catch((e) => {
  process.stderr.write(`${e.message}\n`);
  process.exit(1);
});
