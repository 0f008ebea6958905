// Stopping ostrel-mcp while a statement runs, in a call or in a flow run started in the
// background, or while a remote command of ostrel.ssh.exec runs: SIGTERM, and standard input
// closed by the client. The process ends with status 0 and no answer for the call; the
// statement it was running on the loopback PostgreSQL server is cancelled there, never
// committed later, and the command on the loopback sshd is stopped with what it started.
// The client speaks the protocol's lines itself, so that it can close standard input alone
// and see the exit status.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { childEnv, tempDataDir } from './sdk_support.mjs';

const program = process.env.OSTREL_MCP_PROGRAM;
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

function pgServer(t) {
  const e = (n) => process.env[`OSTREL_TEST_PG_${n}`];
  if (!e('HOST') || !e('PLAIN_PORT') || !e('USER') || !e('PASSWORD') || !e('DB')) {
    assert.notEqual(process.env.CI, 'true', 'the PG test server is missing (with-services.sh)');
    t.skip('no PG test server');
    return null;
  }
  return { host: e('HOST'), port: Number(e('PLAIN_PORT')), user: e('USER'), password: e('PASSWORD'), db: e('DB') };
}

function psql(s, sql) {
  return execFileSync('psql', ['-h', s.host, '-p', String(s.port), '-U', s.user, '-d', s.db, '-At', '-c', sql],
    { encoding: 'utf8', env: { ...process.env, PGPASSWORD: s.password } }).trim();
}

// The program as a child; answers by id, and its exit.
function start(dataDir) {
  const child = spawn(program, [], {
    env: childEnv({ OSTREL_MCP_STORAGE_MODE: 'ephemeral', OSTREL_DATA_DIR: dataDir }),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const answers = new Map();
  const waiting = new Map();
  let pending = '';
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const message = JSON.parse(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
      answers.set(message.id, message);
      waiting.get(message.id)?.(message);
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
  const send = (message) => child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
  const request = (id, method, params) => {
    const answered = new Promise((resolve) => waiting.set(id, resolve));
    send({ id, method, params });
    return answered;
  };
  return { child, answers, exited, send, request };
}

const CASES = [['SIGTERM', 'call'], ['closed standard input', 'call'], ['SIGTERM', 'flow run'],
  ['closed standard input', 'flow run']];
for (const [how, via] of CASES) {
  test(`${how} during a statement of a ${via} cancels it on the server before the process ends`, async (t) => {
    const s = pgServer(t);
    if (!s) return;
    const table = `mcp_stop_${process.pid}_${how === 'SIGTERM' ? 'term' : 'eof'}_${via === 'call' ? 'call' : 'flow'}`;
    psql(s, `DROP TABLE IF EXISTS ${table}; CREATE TABLE ${table} (v INT); INSERT INTO ${table} VALUES (1)`);
    const dataDir = tempDataDir();
    const mcp = start(dataDir);
    try {
      await mcp.request(1, 'initialize',
        { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'ostrel-tests', version: '1' } });
      mcp.send({ method: 'notifications/initialized' });
      const created = await mcp.request(2, 'tools/call', { name: 'ostrel.db.create_connection', arguments: {
        name: 'pg', driver: 'postgres', host: s.host, port: s.port, database: s.db, username: s.user,
        sslMode: 'disable', password: s.password } });
      const id = created.result.structuredContent.connection.id;
      const marker = `stop_marker_${table}`;
      const sql = `UPDATE ${table} SET v = 2 WHERE pg_sleep(4) IS NOT NULL AND '${marker}' <> ''`;
      if (via === 'call') {
        mcp.send({ id: 3, method: 'tools/call',
          params: { name: 'ostrel.db.execute', arguments: { connectionId: id, sql, timeoutMs: 60000 } } });
      } else {
        const saved = await mcp.request(4, 'tools/call', { name: 'ostrel.flow.save', arguments: { definition: {
          id: '', workspaceId: created.result.structuredContent.connection.workspaceId, name: 'slow', revision: 0,
          inputs: [], steps: [{ id: 'update', name: 'update', timeoutMs: 60000, next: null, kind: 'action',
            action: { capability: 'database', resourceId: id, connectionId: null, arguments: { sql } } }] } } });
        const args = { flowId: saved.result.structuredContent.flow.id };
        const asked = await mcp.request(5, 'tools/call', { name: 'ostrel.flow.run', arguments: args });
        const text = JSON.parse(asked.result.content[0].text).confirmation_text;
        const run = await mcp.request(6, 'tools/call',
          { name: 'ostrel.flow.run', arguments: { ...args, confirm: true, confirmationText: text } });
        assert.equal(run.result.structuredContent.run.status, 'running', JSON.stringify(run));
      }
      const running = `SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%${marker}%' AND query NOT LIKE '%pg_stat_activity%'`;
      const started = Date.now();
      while (psql(s, running) !== '1') {
        assert.ok(Date.now() - started < 3000, 'the statement reached the server');
        await sleep(20);
      }
      const stopped = Date.now();
      if (how === 'SIGTERM') mcp.child.kill('SIGTERM');
      else mcp.child.stdin.end();
      const exit = await mcp.exited;
      assert.deepEqual([exit.code, exit.signal], [0, null]);
      // At most the end-of-input grace, then at most 2 s each for the cancelled call and runs.
      assert.ok(exit.at - stopped < (how === 'SIGTERM' ? 5500 : 7500), `${exit.at - stopped} ms`);
      assert.equal(mcp.answers.has(3), false, 'no answer for the running call');
      // Past the moment the statement would have committed.
      await sleep(Math.max(0, started + 5000 - Date.now()));
      assert.equal(psql(s, running), '0');
      assert.equal(psql(s, `SELECT v FROM ${table}`), '1');
    } finally {
      mcp.child.kill('SIGKILL');
      psql(s, `DROP TABLE IF EXISTS ${table}`);
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });
}

for (const how of ['SIGTERM', 'closed standard input']) {
  test(`${how} during ostrel.ssh.exec stops the remote command and what it started`, async (t) => {
    const e = process.env;
    if (!e.OSTREL_TEST_SSH_PORT || !e.OSTREL_TEST_SSH_KEY_DIR) {
      assert.notEqual(e.CI, 'true', 'the test sshd is missing (with-services.sh)');
      t.skip('no test sshd');
      return;
    }
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-mcp-stop-ssh-'));
    fs.chmodSync(work, 0o777);
    const [started, later, background] = ['started', 'later', 'background'].map((n) => path.join(work, n));
    const dataDir = tempDataDir();
    const mcp = start(dataDir);
    try {
      await mcp.request(1, 'initialize',
        { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'ostrel-tests', version: '1' } });
      mcp.send({ method: 'notifications/initialized' });
      const created = await mcp.request(2, 'tools/call', { name: 'ostrel.ssh.create_connection', arguments: {
        name: 'box', host: '127.0.0.1', port: Number(e.OSTREL_TEST_SSH_PORT), username: e.OSTREL_TEST_SSH_USER,
        authKind: 'private-key', keyPath: path.join(e.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519') } });
      const connectionId = created.result.structuredContent.connection.id;
      const command = `touch '${started}'; (sleep 3; touch '${background}') & sleep 3; touch '${later}'`;
      mcp.send({ id: 3, method: 'tools/call',
        params: { name: 'ostrel.ssh.exec', arguments: { connectionId, command, timeoutMs: 60000 } } });
      const begun = Date.now();
      while (!fs.existsSync(started)) {
        assert.ok(Date.now() - begun < 10000, 'the command reached the host');
        await sleep(20);
      }
      const ranAt = Date.now();
      if (how === 'SIGTERM') mcp.child.kill('SIGTERM');
      else mcp.child.stdin.end();
      const exit = await mcp.exited;
      assert.deepEqual([exit.code, exit.signal], [0, null]);
      assert.equal(mcp.answers.has(3), false, 'no answer for the running call');
      // Past the moment the line and its background job would have written their files.
      await sleep(Math.max(0, ranAt + 4500 - Date.now()));
      assert.equal(fs.existsSync(later), false, 'the remote line ran on');
      assert.equal(fs.existsSync(background), false, 'its background job ran on');
    } finally {
      mcp.child.kill('SIGKILL');
      fs.rmSync(work, { recursive: true, force: true });
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });
}
