// What the SDK client tests share: the MCP SDK from build/node, the program as a child process
// with a clean environment, the desktop stand-in that writes the database, result checks, and
// the full tool list in its served order.
//
// Environment: OSTREL_MCP_PROGRAM (the program), OSTREL_MCP_WRITER (the desktop stand-in that
// writes the database), OSTREL_NODE_MODULES (build/node/node_modules).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const modules = process.env.OSTREL_NODE_MODULES;
const program = process.env.OSTREL_MCP_PROGRAM;
const writer = process.env.OSTREL_MCP_WRITER;
assert.ok(modules && program && writer, 'OSTREL_NODE_MODULES, OSTREL_MCP_PROGRAM and OSTREL_MCP_WRITER must be set');
const require = createRequire(path.join(modules, 'ostrel.cjs'));
export const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
export const { McpError } = require('@modelcontextprotocol/sdk/types.js');
export const Ajv = require('ajv');

export function tempDataDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-mcp-sdk-'));
}

// The environment of a child: ours without OSTREL_ settings, plus the given ones.
export function childEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('OSTREL_')) env[k] = v;
  return { ...env, ...extra };
}

export async function connect(env) {
  const transport = new StdioClientTransport({ command: program, args: [], env: childEnv(env), stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'ostrel-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

export function runWriter(dataDir, count) {
  return new Promise((resolve, reject) => {
    const child = spawn(writer, [String(count)], { env: childEnv({ OSTREL_DATA_DIR: dataDir }) });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`writer exited ${code}: ${err}`))));
  });
}

// Checks the result against the tool's output schema and the text item against the result.
export function checkStructured(ajv, tool, result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  const validate = ajv.compile(tool.outputSchema);
  assert.ok(validate(result.structuredContent), `${tool.name}: ${ajv.errorsText(validate.errors)}`);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  assert.equal(result._meta.tool, tool.name);
}

// Rows of the database file as the sqlite3 shell reads them, one array per row.
export function sqlite(dataDir, sql) {
  const out = execFileSync('sqlite3', ['-json', path.join(dataDir, 'ostrel.sqlite'), sql], { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out).map((row) => Object.values(row));
}

// A session on a fresh database file whose workspace has the given policy.
export async function policySession(policy) {
  const dataDir = tempDataDir();
  assert.equal(await runWriter(dataDir, 0), '0');
  const [[workspaceId]] = sqlite(dataDir, 'SELECT id FROM workspaces WHERE deleted_at IS NULL LIMIT 1');
  sqlite(dataDir, `UPDATE workspaces SET mcp_policy = '${policy}', environment_type = 'dev'`);
  const { client } = await connect({ OSTREL_DATA_DIR: dataDir });
  const { tools } = await client.listTools();
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  const ajv = new Ajv({ strict: true, allErrors: true });
  const texts = [];
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    texts.push(r.content[0].text);
    return r;
  };
  return {
    dataDir, workspaceId, client, call, texts,
    // The structured content of a success, checked against the tool's output schema.
    ok: async (name, args) => {
      const r = await call(name, args);
      checkStructured(ajv, byName[name], r);
      return r.structuredContent;
    },
    // The structured error of a failed call.
    failed: async (name, args) => {
      const r = await call(name, args);
      assert.equal(r.isError, true, `${name} should fail: ${JSON.stringify(r.structuredContent)}`);
      return JSON.parse(r.content[0].text);
    },
    close: async () => {
      await client.close();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Every tool of the server, in the order of tools/list.
export const ALL_TOOLS = [
  'ostrel.workspace.current', 'ostrel.workspace.list', 'ostrel.connection.list',
  'ostrel.workspace.list_variables', 'ostrel.workspace.replace_variables', 'ostrel.workspace.create_variable',
  'ostrel.workspace.update_variable', 'ostrel.workspace.delete_variable',
  'ostrel.api.list_collections', 'ostrel.api.list_requests', 'ostrel.api.get_request', 'ostrel.api.send_request',
  'ostrel.api.create_request', 'ostrel.api.update_request', 'ostrel.api.delete_request',
  'ostrel.api.create_collection', 'ostrel.api.update_collection', 'ostrel.api.delete_collection',
  'ostrel.api.list_history', 'ostrel.api.get_history', 'ostrel.api.create_environment',
  'ostrel.api.update_environment', 'ostrel.api.delete_environment', 'ostrel.api.set_environment_variable',
  'ostrel.api.delete_environment_variable', 'ostrel.api.list_environments',
  'ostrel.db.export_table', 'ostrel.db.create_connection', 'ostrel.db.list_connections', 'ostrel.db.list_tables',
  'ostrel.db.describe_table', 'ostrel.db.query_readonly', 'ostrel.db.execute', 'ostrel.db.explain',
  'ostrel.db.test_connection',
  'ostrel.system.health',
  'ostrel.activity.list',
  'ostrel.flow.list', 'ostrel.flow.get', 'ostrel.flow.save', 'ostrel.flow.delete', 'ostrel.flow.run',
  'ostrel.flow.cancel_run', 'ostrel.flow.list_runs', 'ostrel.flow.get_run',
  'ostrel.ssh.create_connection', 'ostrel.ssh.list_connections', 'ostrel.ssh.run_diagnostic', 'ostrel.ssh.exec',
  'ostrel.ssh.read_file', 'ostrel.ssh.write_file', 'ostrel.ssh.patch_file', 'ostrel.ssh.list_dir',
  'ostrel.ssh.list_history', 'ostrel.ssh.list_tasks', 'ostrel.ssh.get_task', 'ostrel.ssh.save_task',
  'ostrel.ssh.duplicate_task', 'ostrel.ssh.reorder_tasks', 'ostrel.ssh.delete_task', 'ostrel.ssh.run_task',
  'ostrel.ssh.cancel_task_run', 'ostrel.ssh.list_task_runs', 'ostrel.ssh.read_task_run_log',
  'ostrel.ssh.clear_task_runs',
  'ostrel.db.update_connection', 'ostrel.ssh.update_connection', 'ostrel.db.delete_connection',
  'ostrel.ssh.delete_connection', 'ostrel.ssh.test_connection', 'ostrel.ssh.get_host_key', 'ostrel.db.list_history',
];
