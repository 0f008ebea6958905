// ostrel-mcp as a child process, driven by the MCP SDK client: the handshake, the tool list
// (every schema compiled by Ajv), read tools whose structured content matches its output
// schema, errors, cancelled requests, and the persistent mode on a database file that
// another process writes meanwhile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ALL_TOOLS, Ajv, McpError, checkStructured, connect, runWriter, sqlite, tempDataDir } from './sdk_support.mjs';

const READ_TOOLS = ['ostrel.workspace.current', 'ostrel.workspace.list', 'ostrel.connection.list',
  'ostrel.system.health', 'ostrel.activity.list'];

// Every tool that can remove or overwrite data (statements, remote commands and files, runs,
// deletes, and updates or saves over a record), and the tools the policy counts as reads.
const DESTRUCTIVE_TOOLS = ['ostrel.workspace.replace_variables', 'ostrel.workspace.update_variable',
  'ostrel.workspace.delete_variable', 'ostrel.api.send_request', 'ostrel.api.update_request',
  'ostrel.api.delete_request', 'ostrel.api.update_collection', 'ostrel.api.delete_collection',
  'ostrel.api.update_environment', 'ostrel.api.delete_environment', 'ostrel.api.set_environment_variable',
  'ostrel.api.delete_environment_variable', 'ostrel.db.execute', 'ostrel.flow.save', 'ostrel.flow.delete',
  'ostrel.flow.run', 'ostrel.ssh.exec', 'ostrel.ssh.write_file', 'ostrel.ssh.patch_file', 'ostrel.ssh.save_task',
  'ostrel.ssh.delete_task', 'ostrel.ssh.run_task', 'ostrel.ssh.clear_task_runs', 'ostrel.db.update_connection',
  'ostrel.ssh.update_connection', 'ostrel.db.delete_connection', 'ostrel.ssh.delete_connection'];
const READ_ONLY_HINTED = ['ostrel.ssh.test_connection'];
// Tools that write something, though they destroy nothing.
const WRITING_NOT_DESTRUCTIVE = ['ostrel.db.export_table'];

test('ephemeral mode: handshake, tool list and read tools', async () => {
  const dataDir = tempDataDir();
  const { client } = await connect({ OSTREL_MCP_STORAGE_MODE: 'ephemeral', OSTREL_DATA_DIR: dataDir });
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'ostrel-mcp', title: 'Ostrel MCP', version: '0.11.0' });
    assert.match(client.getInstructions(), /^Ostrel exposes workspace-scoped API/);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ALL_TOOLS);
    const ajv = new Ajv({ strict: true, allErrors: true });
    for (const tool of tools) {
      assert.ok(ajv.validateSchema(tool.inputSchema), `${tool.name} input: ${ajv.errorsText()}`);
      assert.ok(ajv.validateSchema(tool.outputSchema), `${tool.name} output: ${ajv.errorsText()}`);
      ajv.compile(tool.inputSchema);
      ajv.compile(tool.outputSchema);
      assert.deepEqual(Object.keys(tool.annotations).sort(),
        ['destructiveHint', 'idempotentHint', 'openWorldHint', 'readOnlyHint']);
    }
    // The hints agents are told to judge risk from first.
    assert.match(client.getInstructions(), /Judge risk from tool annotations first\./);
    assert.deepEqual(tools.filter((t) => t.annotations.destructiveHint).map((t) => t.name).sort(),
      [...DESTRUCTIVE_TOOLS].sort());
    for (const tool of tools) {
      if (tool.annotations.readOnlyHint) assert.equal(tool.annotations.destructiveHint, false, tool.name);
    }
    for (const name of READ_ONLY_HINTED) {
      assert.equal(tools.find((t) => t.name === name).annotations.readOnlyHint, true, name);
    }
    for (const name of WRITING_NOT_DESTRUCTIVE) {
      const { annotations } = tools.find((t) => t.name === name);
      assert.deepEqual([annotations.readOnlyHint, annotations.destructiveHint], [false, false], name);
    }
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    for (const name of [...READ_TOOLS, 'ostrel.api.list_collections', 'ostrel.api.list_requests']) {
      const result = await client.callTool({ name, arguments: {} });
      checkStructured(ajv, byName[name], result);
    }
    const list = await client.callTool({ name: 'ostrel.workspace.list', arguments: {} });
    assert.equal(list.structuredContent.count, 1);
    assert.equal(list.structuredContent.workspaces[0].name, 'Default Workspace');
    const filtered = await client.callTool({ name: 'ostrel.connection.list', arguments: { type: 'api' } });
    assert.deepEqual(filtered.structuredContent, { connections: [], count: 0, source: 'command-bus' });
    // An alias reaches the same tool; the meta block names the canonical one.
    const alias = await client.callTool({ name: 'ostrel_system_health', arguments: {} });
    assert.equal(alias._meta.tool, 'ostrel.system.health');
  } finally {
    await client.close();
  }
  assert.deepEqual(fs.readdirSync(dataDir), [], 'the ephemeral mode writes nothing into the data directory');
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('errors come back as JSON-RPC errors', async () => {
  const { client } = await connect({ OSTREL_MCP_STORAGE_MODE: 'ephemeral', OSTREL_DATA_DIR: tempDataDir() });
  try {
    await client.listTools();
    const cases = [
      [{ name: 'ostrel.nope', arguments: {} }, -32602, 'Unknown tool: ostrel.nope'],
      [{ name: 'ostrel.workspace_list', arguments: {} }, -32602, 'Unknown tool: ostrel.workspace_list'],
      [{ name: 'ostrel.workspace.list', arguments: { type: 'x' } }, -32602, 'unexpected tool argument `type`'],
      [{ name: 'ostrel.connection.list', arguments: { type: 'API' } }, -32602,
        'ostrel.connection.list argument `type` must be one of: all, api, database, ssh'],
      [{ name: 'ostrel.activity.list', arguments: { limit: 2.5 } }, -32602, 'argument `limit` must be a positive integer'],
    ];
    for (const [params, code, message] of cases) {
      await assert.rejects(client.callTool(params), (e) => {
        assert.ok(e instanceof McpError, String(e));
        assert.equal(e.code, code);
        assert.ok(e.message.includes(message), e.message);
        return true;
      });
    }
  } finally {
    await client.close();
  }
});

test('cancelled requests and client deadlines leave the server serving', async () => {
  const { client } = await connect({ OSTREL_MCP_STORAGE_MODE: 'ephemeral', OSTREL_DATA_DIR: tempDataDir() });
  try {
    await client.listTools();
    for (let i = 0; i < 20; i++) {
      const controller = new AbortController();
      const call = client.callTool({ name: 'ostrel.activity.list', arguments: { limit: 5 } }, undefined,
        { signal: controller.signal });
      controller.abort('changed my mind');
      // Either the answer came first or the client gave up; the server goes on either way.
      await call.then(() => {}, () => {});
      const timed = client.callTool({ name: 'ostrel.workspace.current', arguments: {} }, undefined, { timeout: 1 });
      await timed.then(() => {}, (e) => assert.ok(e instanceof McpError, String(e)));
    }
    await client.ping();
    const health = await client.callTool({ name: 'ostrel.system.health', arguments: {} });
    assert.equal(health.structuredContent.appName, 'Ostrel');
  } finally {
    await client.close();
  }
});

// Runs `body` with a client on a fresh database file, which the desktop stand-in creates first
// (ostrel-mcp never does), and checks that the file outlives the client.
async function onDatabaseFile(body) {
  const dataDir = tempDataDir();
  try {
    assert.equal(await runWriter(dataDir, 0), '0');
    const { client } = await connect({ OSTREL_DATA_DIR: dataDir });
    try {
      const { tools } = await client.listTools();
      const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
      await body({ dataDir, client, byName, ajv: new Ajv({ strict: true }) });
    } finally {
      await client.close();
    }
    assert.ok(fs.existsSync(path.join(dataDir, 'ostrel.sqlite')));
  } finally {
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}

test('persistent mode reads the database file while another process writes it', async () => {
  await onDatabaseFile(async ({ dataDir, client, byName, ajv }) => {
    const total = 120;
    let done = false;
    const writing = runWriter(dataDir, total).finally(() => { done = true; });
    let last = 0;
    let reads = 0;
    while (!done || reads === 0) {
      const connections = await client.callTool({ name: 'ostrel.connection.list', arguments: { type: 'database' } });
      checkStructured(ajv, byName['ostrel.connection.list'], connections);
      assert.ok(connections.structuredContent.count >= last, 'a later read never sees fewer connections');
      last = connections.structuredContent.count;
      const activity = await client.callTool({ name: 'ostrel.activity.list', arguments: { limit: 200 } });
      checkStructured(ajv, byName['ostrel.activity.list'], activity);
      reads++;
    }
    assert.equal(await writing, String(total));
    const final = await client.callTool({ name: 'ostrel.connection.list', arguments: {} });
    assert.equal(final.structuredContent.count, total);
    for (const c of final.structuredContent.connections) {
      assert.deepEqual(Object.keys(c.safeSummary).sort(), ['databaseType', 'host']);
    }
    const activity = await client.callTool({ name: 'ostrel.activity.list', arguments: { limit: 200 } });
    const saves = activity.structuredContent.activity.filter((a) => a.action === 'database.connection.save');
    assert.equal(saves.length, total);
    const current = await client.callTool({ name: 'ostrel.workspace.current', arguments: {} });
    assert.equal(current.structuredContent.workspaceName, 'Default Workspace');
  });
});

test('collection tools change the database file under the workspace policy', async () => {
  await onDatabaseFile(async ({ dataDir, client, byName, ajv }) => {
    const created = await client.callTool({ name: 'ostrel.api.create_collection', arguments: { name: ' Orders ' } });
    assert.equal(created.isError, false, JSON.stringify(created));
    const { id, workspaceId } = created.structuredContent.collection;
    assert.deepEqual(sqlite(dataDir, `SELECT name, workspace_id FROM api_collections WHERE id = '${id}'`),
      [['Orders', workspaceId]]);
    const renamed = await client.callTool({ name: 'ostrel_api_update_collection',
      arguments: { collectionId: id, name: 'Sales' } });
    assert.equal(renamed.structuredContent.collection.name, 'Sales');
    const list = await client.callTool({ name: 'ostrel.api.list_collections', arguments: {} });
    checkStructured(ajv, byName['ostrel.api.list_collections'], list);
    assert.deepEqual(list.structuredContent.collections.map((c) => [c.id, c.name, c.requestCount]),
      sqlite(dataDir, 'SELECT id, name, 0 AS requests FROM api_collections WHERE deleted_at IS NULL ORDER BY name'));

    await assert.rejects(client.callTool({ name: 'ostrel.api.create_collection', arguments: { name: '  ' } }),
      (e) => e instanceof McpError && e.code === -32602 &&
        e.message.includes('ostrel.api.create_collection argument `name` cannot be empty'));

    // Under the guarded policy the delete waits for the confirmation bound to its target.
    sqlite(dataDir, `UPDATE workspaces SET mcp_policy = 'guarded' WHERE id = '${workspaceId}'`);
    const asked = await client.callTool({ name: 'ostrel.api.delete_collection', arguments: { collectionId: id } });
    assert.equal(asked.isError, true);
    const confirmation = JSON.parse(asked.content[0].text);
    assert.equal(confirmation.error.code, 'CONFIRMATION_REQUIRED');
    assert.deepEqual(sqlite(dataDir, `SELECT deleted_at IS NULL FROM api_collections WHERE id = '${id}'`), [[1]]);
    const deleted = await client.callTool({ name: 'ostrel.api.delete_collection',
      arguments: { collectionId: id, confirm: true, confirmationText: confirmation.confirmation_text } });
    assert.deepEqual(deleted.structuredContent,
      { deletedCollectionId: id, remainingCount: 0, softDelete: true, source: 'command-bus' });
    assert.deepEqual(sqlite(dataDir, `SELECT deleted_at IS NULL FROM api_collections WHERE id = '${id}'`), [[0]]);

    // Read-only refuses the change before anything is written.
    sqlite(dataDir, `UPDATE workspaces SET mcp_policy = 'read_only' WHERE id = '${workspaceId}'`);
    const refused = await client.callTool({ name: 'ostrel.api.create_collection', arguments: { name: 'Other' } });
    assert.equal(refused.isError, true);
    assert.equal(JSON.parse(refused.content[0].text).error.code, 'WORKSPACE_POLICY_BLOCKED');
    assert.deepEqual(sqlite(dataDir, `SELECT count(*) FROM api_collections WHERE name = 'Other'`), [[0]]);
  });
});
