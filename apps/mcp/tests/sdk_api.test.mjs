// The API tools through the MCP SDK client, against an HTTP server of the test on loopback,
// on a database file that the sqlite3 shell reads back. A canary secret in the stored auth,
// headers, query, variables and environments must reach the HTTP server and never the
// client or the server's log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Ajv, McpError, checkStructured, connect, runWriter, sqlite, tempDataDir } from './sdk_support.mjs';

const CANARY = 'canary-0b7d4e2f9a61';

// Routes: /json (a secret member and a Set-Cookie), /xml, /big (30000 bytes), /slow (holds
// the response until the client goes away). Records what each request carried.
function startServer() {
  const seen = [];
  const closed = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    seen.push({ path: url.pathname, method: req.method, auth: req.headers.authorization ?? '',
      apiKey: url.searchParams.get('api_key') ?? '' });
    if (url.pathname === '/json') {
      res.setHeader('Set-Cookie', `session=${CANARY}`);
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ token: CANARY, items: [1, 2] }));
    } else if (url.pathname === '/xml') {
      res.setHeader('Content-Type', 'application/xml');
      res.end('<ok>yes</ok>');
    } else if (url.pathname === '/big') {
      res.end('y'.repeat(30000));
    } else if (url.pathname === '/slow') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.write('a');
      const timer = setTimeout(() => res.end('b'), 30000);
      res.on('close', () => { clearTimeout(timer); closed.push(Date.now()); });
    } else {
      res.statusCode = 404;
      res.end('missing');
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, seen, closed, base: `http://127.0.0.1:${server.address().port}`,
  })));
}

function noCanary(value, where) {
  assert.equal(JSON.stringify(value).includes(CANARY), false, `${where}: ${JSON.stringify(value)}`);
}

async function rejectsWith(promise, message) {
  await assert.rejects(promise, (e) => e instanceof McpError && e.code === -32602 && e.message.includes(message));
}

test('API tools: requests, sends, history and environments on the database file', async () => {
  const dataDir = tempDataDir();
  const web = await startServer();
  try {
    assert.equal(await runWriter(dataDir, 0), '0');
    const { client, stderr } = await connect({ OSTREL_DATA_DIR: dataDir });
    const { tools } = await client.listTools();
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    const ajv = new Ajv({ strict: true });
    const callTool = async (name, args, options) => {
      const result = await client.callTool({ name, arguments: args }, undefined, options);
      noCanary(result, name);
      return result;
    };
    const ok = async (name, args) => {
      const result = await callTool(name, args);
      checkStructured(ajv, byName[name], result);
      return result.structuredContent;
    };
    const errorOf = (result) => JSON.parse(result.content[0].text).error;
    try {
      // A saved request holding the canary in its auth, a header and a query pair.
      const created = await ok('ostrel.api.create_request', {
        name: ' Orders ', method: ' get ', url: `${web.base}/json`, bodyKind: '',
        auth: { type: 'bearer', token: CANARY }, headers: { Authorization: `Bearer ${CANARY}`, 'X-Trace': 't-1' },
        query: [{ key: 'api_key', value: CANARY, enabled: true }],
      });
      const id = created.request.id;
      const workspaceId = created.request.workspaceId;
      assert.deepEqual(sqlite(dataDir, `SELECT name, method, body_kind, revision FROM api_requests WHERE id = '${id}'`),
        [['Orders', 'GET', 'json', 1]]);
      assert.ok(sqlite(dataDir, `SELECT auth_json FROM api_requests WHERE id = '${id}'`)[0][0].includes(CANARY));

      const detail = (await ok('ostrel.api.get_request', { requestId: id })).request;
      assert.deepEqual(detail.headers.map((h) => [h.key, h.value.startsWith('[mask ')]),
        [['Authorization', true], ['X-Trace', false]]);
      assert.ok(detail.query[0].value.startsWith('[mask '));
      const listed = await ok('ostrel.api.list_requests', {});
      assert.deepEqual(listed.requests.map((r) => [r.id, r.headerCount]), [[id, 2]]);

      // An update that writes back the masked header keeps the stored secret.
      const updated = await callTool('ostrel.api.update_request', { requestId: id, headers: detail.headers, name: 'Orders 2' });
      assert.equal(updated.isError, false, JSON.stringify(updated));
      assert.equal(updated.structuredContent.request.name, 'Orders 2');
      assert.ok(sqlite(dataDir, `SELECT headers_json FROM api_requests WHERE id = '${id}'`)[0][0]
        .includes(`Bearer ${CANARY}`));

      // The saved send carries the secrets to the server; the answer masks the response's.
      const sent = await ok('ostrel.api.send_request', { requestId: id });
      assert.equal(sent.status, 200);
      assert.equal(sent.bodyType, 'json');
      assert.match(sent.bodyPreview, /^\{"items":\[1,2\],"token":"\[mask kind=/);
      assert.ok(sent.headers.find((h) => h.name.toLowerCase() === 'set-cookie').value.startsWith('[mask'));
      const last = web.seen.at(-1);
      assert.deepEqual([last.path, last.auth, last.apiKey], ['/json', `Bearer ${CANARY}`, CANARY]);

      const xml = await ok('ostrel.api.send_request', { method: 'GET', url: `${web.base}/xml`, name: 'xml' });
      assert.deepEqual([xml.status, xml.bodyType, xml.bodyPreview], [200, 'xml', '<ok>yes</ok>']);
      const big = await ok('ostrel.api.send_request', { method: 'GET', url: `${web.base}/big` });
      assert.deepEqual([big.sizeBytes, big.bodyPreview.length, big.truncated], [30000, 20480, true]);
      const missing = await ok('ostrel.api.send_request', { method: 'GET', url: `${web.base}/nope` });
      assert.equal(missing.status, 404);
      const local = await callTool('ostrel.api.send_request', { method: 'GET', url: 'file:///etc/hostname' });
      assert.deepEqual(errorOf(local), { code: 'VALIDATION_ERROR', message: 'The command-bus API send operation failed.',
        details: {} });
      await rejectsWith(callTool('ostrel.api.send_request', { method: 'GET', url: web.base, timeoutMs: '100' }),
        'argument `timeoutMs` must be a number');

      // The history matches the rows the sends wrote, newest first.
      const history = await ok('ostrel.api.list_history', {});
      assert.deepEqual(history.history.map((h) => [h.id, h.status]),
        sqlite(dataDir, `SELECT id, status FROM api_history WHERE workspace_id = '${workspaceId}' ORDER BY created_at DESC, rowid DESC`));
      assert.equal(history.count, 4);
      const entry = await ok('ostrel.api.get_history', { historyId: history.history.at(-1).id });
      // The stored history holds the request's secrets blanked, as a sync snapshot holds them.
      assert.equal(entry.history.requestHeaders.find((h) => h.key === 'Authorization').value, '<redacted>');

      // A send cancelled by the client stops the exchange on the server's side and leaves no
      // history row; the server goes on serving.
      const slow = await ok('ostrel.api.create_request', { name: 'slow', method: 'GET', url: `${web.base}/slow` });
      const controller = new AbortController();
      const pending = callTool('ostrel.api.send_request', { requestId: slow.request.id }, { signal: controller.signal });
      while (!web.seen.some((s) => s.path === '/slow')) await new Promise((r) => setTimeout(r, 20));
      const abortedAt = Date.now();
      controller.abort('enough');
      await assert.rejects(pending);
      while (web.closed.length === 0 && Date.now() - abortedAt < 15000) await new Promise((r) => setTimeout(r, 20));
      assert.equal(web.closed.length, 1, 'the exchange is stopped');
      assert.ok(web.closed[0] - abortedAt < 5000, `stopped after ${web.closed[0] - abortedAt} ms`);
      assert.deepEqual(sqlite(dataDir, 'SELECT count(*) FROM api_history'), [[4]]);
      assert.equal((await ok('ostrel.api.list_history', { limit: 1 })).count, 1);

      // Environments: secret values are masked, stored ones kept when their mask comes back.
      const env = (await ok('ostrel.api.create_environment', { name: 'Staging' })).apiEnvironment;
      await ok('ostrel.api.set_environment_variable', { environmentId: env.id, key: 'API_KEY', value: CANARY });
      await ok('ostrel.api.set_environment_variable', { environmentId: env.id, key: 'baseUrl', value: web.base });
      const region = await ok('ostrel.api.set_environment_variable',
        { environmentId: env.id, key: 'region', value: `eu-${CANARY}`, isSecret: true });
      assert.deepEqual([region.created, region.variable.isSecret], [true, true]);
      const listedEnvs = await ok('ostrel.api.list_environments', {});
      const shown = listedEnvs.environments[0].variables;
      assert.deepEqual(shown.map((v) => [v.key, v.value.startsWith('[mask ')]),
        [['API_KEY', true], ['baseUrl', false], ['region', true]]);
      const rewritten = await callTool('ostrel.api.update_environment',
        { environmentId: env.id, name: 'Staging', variables: shown });
      assert.equal(rewritten.isError, false, JSON.stringify(rewritten));
      assert.deepEqual(sqlite(dataDir, `SELECT key, value, is_secret FROM workspace_environment_variables
        WHERE environment_id = '${env.id}' AND deleted_at IS NULL ORDER BY sort_order`),
      [['API_KEY', CANARY, 1], ['baseUrl', web.base, 0], ['region', `eu-${CANARY}`, 1]]);

      // Under the guarded policy each delete waits for the confirmation bound to its target.
      sqlite(dataDir, `UPDATE workspaces SET mcp_policy = 'guarded' WHERE id = '${workspaceId}'`);
      for (const [name, args, check] of [
        ['ostrel.api.delete_environment_variable', { environmentId: env.id, key: 'region' },
          `SELECT count(*) FROM workspace_environment_variables WHERE key = 'region' AND deleted_at IS NULL`],
        ['ostrel.api.delete_request', { requestId: id },
          `SELECT count(*) FROM api_requests WHERE id = '${id}' AND deleted_at IS NULL`],
        ['ostrel.api.delete_environment', { environmentId: env.id },
          `SELECT count(*) FROM workspace_environments WHERE id = '${env.id}' AND deleted_at IS NULL`],
      ]) {
        const asked = await callTool(name, args);
        assert.equal(errorOf(asked).code, 'CONFIRMATION_REQUIRED', name);
        assert.deepEqual(sqlite(dataDir, check), [[1]], name);
        const text = JSON.parse(asked.content[0].text).confirmation_text;
        const done = await callTool(name, { ...args, confirm: true, confirmation_text: text });
        assert.equal(done.isError, false, `${name}: ${JSON.stringify(done)}`);
        assert.deepEqual(sqlite(dataDir, check), [[0]], name);
      }

      // Read-only lets reading sends through and refuses the others before anything is sent.
      sqlite(dataDir, `UPDATE workspaces SET mcp_policy = 'read_only' WHERE id = '${workspaceId}'`);
      const before = web.seen.length;
      const refused = await callTool('ostrel.api.send_request', { method: 'POST', url: `${web.base}/json` });
      assert.equal(errorOf(refused).code, 'WORKSPACE_POLICY_BLOCKED');
      assert.equal(web.seen.length, before);
      assert.equal((await ok('ostrel.api.send_request', { method: 'HEAD', url: `${web.base}/xml` })).status, 200);
    } finally {
      await client.close();
    }
    // Nor does the canary reach the server's log or any file beside the database.
    assert.equal(stderr().includes(CANARY), false, 'stderr');
    for (const file of fs.readdirSync(dataDir, { recursive: true })) {
      const full = path.join(dataDir, String(file));
      if (String(file).startsWith('ostrel.sqlite') || !fs.statSync(full).isFile()) continue;
      assert.equal(fs.readFileSync(full, 'utf8').includes(CANARY), false, String(file));
    }
  } finally {
    web.server.closeAllConnections();
    web.server.close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
