// The flow tools through the MCP SDK client on a database file: saves under the revision
// rule, the guarded delete, run confirmations bound to the definition and the run input,
// run pages across an equal start time, and a real flow whose API step reaches a loopback
// HTTP server, whose SQL step writes on PostgreSQL and whose SSH task step runs on the test
// sshd until the run is cancelled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { policySession, sqlite } from './sdk_support.mjs';

const env = process.env;
const ci = env.CI === 'true';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PIN = 'Canary-Pin-8812';

async function waitFor(check, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    assert.ok(Date.now() < end, 'the state was not reached in time');
    await sleep(50);
  }
}

function definition(workspaceId, steps, extra = {}) {
  return { id: '', workspaceId, name: 'Deploy', revision: 0, inputs: [], steps, ...extra };
}

const waitStep = (id, durationMs = 1) => ({ id, name: id, timeoutMs: 10000, next: null, kind: 'wait', durationMs });
const actionStep = (id, capability, resourceId, connectionId, args) => ({
  id, name: id, timeoutMs: 60000, next: null, kind: 'action',
  action: { capability, resourceId, connectionId, arguments: args },
});

// Starts a run through the two calls: the confirmation request, then the confirmed repeat.
async function startRun(s, args) {
  const asked = await s.failed('ostrel.flow.run', args);
  assert.equal(asked.requires_confirmation, true, JSON.stringify(asked));
  assert.match(asked.confirmation_text, /^FLOW_RUN:[0-9a-f]{8}$/);
  return (await s.ok('ostrel.flow.run', { ...args, confirm: true, confirmationText: asked.confirmation_text })).run;
}

test('saves, revisions, guarded deletes, confirmations and run pages', async () => {
  const s = await policySession('guarded');
  try {
    const created = (await s.ok('ostrel.flow.save', { definition: definition(s.workspaceId, [waitStep('pause')]) })).flow;
    assert.equal(created.revision, 1);
    assert.notEqual(created.id, '');
    const updated = (await s.ok('ostrel.flow.save', { definition: { ...created, name: 'Deploy 2' } })).flow;
    assert.deepEqual([updated.id, updated.revision, updated.name], [created.id, 2, 'Deploy 2']);
    const conflict = await s.failed('ostrel.flow.save', { definition: { ...created, name: 'late' } });
    assert.deepEqual(conflict.error, { code: 'FLOW_REVISION_CONFLICT',
      message: 'The Flow revision changed; reload before retrying.', details: {} });
    assert.equal((await s.ok('ostrel.flow.get', { flowId: created.id })).flow.name, 'Deploy 2');
    assert.deepEqual((await s.ok('ostrel.flow.list', {})).flows,
      [{ id: created.id, name: 'Deploy 2', revision: 2, workspaceId: s.workspaceId }]);

    // Argument faults, each with its fixed text.
    const refused = [
      ['ostrel.flow.save', { definition: { ...updated, extra: 1 } }, 'definition must be a FlowDefinition'],
      ['ostrel.flow.save', {}, 'definition must be a FlowDefinition'],
      ['ostrel.flow.save', { definition: { ...updated, workspaceId: 'other' } },
        'definition.workspaceId must match the selected workspace'],
      ['ostrel.flow.get', { flowId: ` ${created.id}` }, 'flowId must be a non-empty string without surrounding whitespace'],
      ['ostrel.flow.get', { flowId: 7 }, 'flowId must be a non-empty string without surrounding whitespace'],
      ['ostrel.flow.list_runs', { flowId: created.id, limit: 0 }, 'limit must be an integer from 1 to 100'],
      ['ostrel.flow.list_runs', { flowId: created.id, limit: 5.5 }, 'limit must be an integer from 1 to 100'],
      ['ostrel.flow.list_runs', { flowId: created.id, limit: '10' }, 'limit must be an integer from 1 to 100'],
      ['ostrel.flow.delete', { flowId: created.id, confirm: 'yes' }, 'confirm must be boolean'],
      ['ostrel.flow.run', { flowId: created.id, inputs: [1] }, 'inputs must be an object'],
      ['ostrel.flow.run', { flowId: created.id, secretInputNames: 'pin' }, 'invalid FlowRunInput fields'],
      ['ostrel.flow.run', { flowId: created.id, environmentId: 5 }, 'invalid FlowRunInput fields'],
    ];
    for (const [name, args, message] of refused) {
      await assert.rejects(s.call(name, args), (e) => e.message.includes(message), `${name} ${JSON.stringify(args)}`);
    }

    // A run confirmation covers this definition and these arguments only.
    const runArgs = { flowId: created.id, inputs: {} };
    const asked = await s.failed('ostrel.flow.run', runArgs);
    const otherInputs = await s.failed('ostrel.flow.run', { ...runArgs, environmentId: null, inputs: { x: 1 } });
    assert.notEqual(otherInputs.confirmation_text, asked.confirmation_text);
    const resaved = (await s.ok('ostrel.flow.save', { definition: updated })).flow;
    assert.equal(resaved.revision, 3);
    const stale = await s.failed('ostrel.flow.run', { ...runArgs, confirm: true, confirmationText: asked.confirmation_text });
    assert.equal(stale.requires_confirmation, true, 'a save in between makes the confirmation stale');
    assert.notEqual(stale.confirmation_text, asked.confirmation_text);
    assert.equal(sqlite(s.dataDir, 'SELECT count(*) FROM flow_runs')[0][0], 0, 'nothing started');

    const runs = [];
    for (let i = 0; i < 5; i += 1) runs.push(await startRun(s, runArgs));
    assert.equal(runs[0].context.initiator, 'mcp');
    assert.equal(runs[0].context.confirmEffects, true);
    for (const run of runs) {
      await waitFor(async () => (await s.ok('ostrel.flow.get_run', { runId: run.id })).run.status !== 'running');
      assert.equal((await s.ok('ostrel.flow.get_run', { runId: run.id })).run.status, 'succeeded');
    }
    // Pages of two across one shared start time: newest id first, none lost or repeated.
    sqlite(s.dataDir, `UPDATE flow_runs SET started_at = '2026-01-01T00:00:00+00:00'`);
    const seen = [];
    let cursor;
    for (let page = 0; page < 5; page += 1) {
      const got = await s.ok('ostrel.flow.list_runs', { flowId: created.id, limit: 2, ...(cursor ? { cursor } : {}) });
      seen.push(...got.runs.map((r) => r.id));
      cursor = got.nextCursor;
      if (cursor === null) break;
    }
    assert.equal(cursor, null);
    assert.deepEqual(seen, runs.map((r) => r.id).sort().reverse());

    // The guarded delete is bound to the revision it saw; the run history stays.
    const askedDelete = await s.failed('ostrel.flow.delete', { flowId: created.id });
    assert.match(askedDelete.confirmation_text, /^FLOW_DELETE:[0-9a-f]{8}$/);
    const again = (await s.ok('ostrel.flow.save', { definition: resaved })).flow;
    const staleDelete = await s.failed('ostrel.flow.delete',
      { flowId: created.id, confirm: true, confirmation_text: askedDelete.confirmation_text });
    assert.equal(staleDelete.requires_confirmation, true);
    assert.equal((await s.ok('ostrel.flow.get', { flowId: created.id })).flow.revision, again.revision);
    assert.deepEqual(await s.ok('ostrel.flow.delete',
      { flowId: created.id, confirm: true, confirmationText: staleDelete.confirmation_text }),
    { deleted: true, flowId: created.id });
    assert.equal((await s.failed('ostrel.flow.get', { flowId: created.id })).error.code, 'NOT_FOUND');
    assert.equal((await s.ok('ostrel.flow.list_runs', { flowId: created.id })).runs.length, 5);

    // Read-only: reads run, a run is blocked before its handler.
    sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = 'read_only'`);
    assert.deepEqual((await s.ok('ostrel.flow.list', {})).flows, []);
    const blocked = await s.failed('ostrel.flow.run', { flowId: created.id });
    assert.equal(blocked.error.code, 'WORKSPACE_POLICY_BLOCKED');
  } finally {
    await s.close();
  }
});

// The loopback HTTP server of the API step.
function startWeb() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push([new URL(req.url, 'http://127.0.0.1').pathname, req.headers['x-pin'] ?? '']);
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ release: 'r-42' }));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    seen, base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)),
  })));
}

function pgServer(t) {
  const e = (n) => env[`OSTREL_TEST_PG_${n}`];
  const ssh = env.OSTREL_TEST_SSH_PORT && env.OSTREL_TEST_SSH_KEY_DIR;
  if (!e('HOST') || !e('PLAIN_PORT') || !ssh) {
    assert.ok(!ci, 'PostgreSQL and sshd must run under CI (scripts/with-services.sh)');
    t.skip('no PostgreSQL or sshd');
    return null;
  }
  return { host: e('HOST'), port: Number(e('PLAIN_PORT')), user: e('USER'), password: e('PASSWORD'), db: e('DB') };
}

function psql(pg, sql) {
  return execFileSync('psql', ['-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', pg.db, '-At', '-c', sql],
    { encoding: 'utf8', env: { ...env, PGPASSWORD: pg.password } }).trim();
}

test('a flow with API, SQL and SSH steps runs on the real peers and stops when cancelled', async (t) => {
  const pg = pgServer(t);
  if (!pg) return;
  const table = `mcp_flow_${process.pid}`;
  psql(pg, `DROP TABLE IF EXISTS ${table}; CREATE TABLE ${table} (release TEXT)`);
  const shared = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-mcp-flow-'));
  fs.chmodSync(shared, 0o777);
  const marker = path.join(shared, 'started');
  const web = await startWeb();
  const s = await policySession('full_access');
  try {
    const request = (await s.ok('ostrel.api.create_request', { name: 'release', method: 'GET', url: `${web.base}/release` }))
      .request;
    const database = (await s.ok('ostrel.db.create_connection', { name: 'pg', driver: 'postgres', host: pg.host,
      port: pg.port, database: pg.db, username: pg.user, sslMode: 'disable', password: pg.password })).connection;
    const ssh = (await s.ok('ostrel.ssh.create_connection', { name: 'box', host: '127.0.0.1',
      port: Number(env.OSTREL_TEST_SSH_PORT), username: env.OSTREL_TEST_SSH_USER, authKind: 'private-key',
      keyPath: path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519') })).connection;
    const task = (await s.ok('ostrel.ssh.save_task', { name: 'deploy', defaultConnectionId: ssh.id, steps: [{
      name: 'deploy', stepType: 'command', position: 0, enabled: true,
      configJson: { command: `touch ${marker}; sleep 60`, workingDirectory: '', timeoutSeconds: 120, continueOnError: false },
    }] })).task.task;

    const flow = (await s.ok('ostrel.flow.save', { definition: definition(s.workspaceId, [
      actionStep('fetch', 'api', request.id, null,
        { headersPatch: [{ key: 'X-Pin', value: '${/inputs/pin}', enabled: true }] }),
      actionStep('record', 'database', database.id, null,
        { sql: `INSERT INTO ${table} VALUES ('\${/steps/fetch/body/release}')` }),
      actionStep('deploy', 'ssh', task.id, ssh.id, { inputs: {} }),
      waitStep('after'),
    ], { inputs: [{ name: 'pin', type: 'string', required: true, secret: true }] }) })).flow;
    const run = await startRun(s, { flowId: flow.id, inputs: { pin: PIN } });
    assert.equal(run.status, 'running');

    await waitFor(() => fs.existsSync(marker));
    const cancelled = (await s.ok('ostrel.flow.cancel_run', { runId: run.id })).run;
    assert.equal(cancelled.id, run.id);
    await waitFor(async () => (await s.ok('ostrel.flow.get_run', { runId: run.id })).run.status !== 'running');
    const done = (await s.ok('ostrel.flow.get_run', { runId: run.id })).run;
    assert.equal(done.status, 'cancelled', JSON.stringify(done));
    assert.deepEqual(done.steps.map((st) => st.status).slice(0, 3), ['succeeded', 'succeeded', 'cancelled']);
    assert.notEqual(done.steps[3].status, 'succeeded');
    assert.deepEqual(web.seen, [['/release', PIN]], 'the secret input reached the API step');
    assert.equal(psql(pg, `SELECT release FROM ${table}`), 'r-42');
    await waitFor(() => sqlite(s.dataDir, `SELECT status FROM ssh_task_run WHERE task_id = '${task.id}'`)[0]?.[0] === 'cancelled');
    for (const text of s.texts) {
      assert.ok(!text.includes(pg.password) && !text.includes(PIN), `a secret in a tool result: ${text}`);
    }
    // A finished run comes back unchanged from a second cancel.
    assert.deepEqual((await s.ok('ostrel.flow.cancel_run', { runId: run.id })).run, done);
  } finally {
    await s.close();
    await web.close();
    psql(pg, `DROP TABLE IF EXISTS ${table}`);
    fs.rmSync(shared, { recursive: true, force: true });
  }
});

// A flow-run confirmation holds only for what its steps read when it was asked: the saved
// task of an SSH step (changed by the agent's own save_task, or in its step row as the desktop
// or sync writes it), the saved request of an API step, and the variables its URL resolves.
// Any of them changed between the question and the confirmed call refuses the start, and
// nothing is sent or run; asked again, the run goes ahead with what it was asked for.
test('a confirmed flow run starts only while what its steps read is what was asked', async (t) => {
  const pg = pgServer(t);
  if (!pg) return;
  const shared = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-mcp-flow-reads-'));
  fs.chmodSync(shared, 0o777);
  const asked = path.join(shared, 'asked');
  const edited = path.join(shared, 'edited');
  const [a, b] = [await startWeb(), await startWeb()];
  const s = await policySession('guarded');
  try {
    const port = (web) => new URL(web.base).port;
    const variable = (await s.ok('ostrel.workspace.create_variable', { key: 'port', value: port(a) })).variable;
    const request = (await s.ok('ostrel.api.create_request',
      { name: 'asked', method: 'GET', url: 'http://127.0.0.1:{{port}}/asked' })).request;
    const ssh = (await s.ok('ostrel.ssh.create_connection', { name: 'box', host: '127.0.0.1',
      port: Number(env.OSTREL_TEST_SSH_PORT), username: env.OSTREL_TEST_SSH_USER, authKind: 'private-key',
      keyPath: path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519') })).connection;
    const step = (file) => ({ name: 'mark', stepType: 'command', position: 0, enabled: true,
      configJson: { command: `touch ${file}`, workingDirectory: '', timeoutSeconds: 60, continueOnError: false } });
    const task = (await s.ok('ostrel.ssh.save_task', { name: 'mark', defaultConnectionId: ssh.id,
      steps: [step(asked)] })).task.task;
    const flow = (await s.ok('ostrel.flow.save', { definition: definition(s.workspaceId, [
      actionStep('fetch', 'api', request.id, null, {}),
      actionStep('mark', 'ssh', task.id, ssh.id, { inputs: {} }),
    ]) })).flow;
    const args = { flowId: flow.id };
    const runs = () => Number(sqlite(s.dataDir, `SELECT count(*) FROM flow_runs WHERE flow_id = '${flow.id}'`)[0][0]);
    const stepRow = (file) => sqlite(s.dataDir, `UPDATE ssh_task_step SET config_json = json_set(config_json, ` +
      `'$.command', 'touch ${file}') WHERE task_id = '${task.id}'`);
    const requestRow = (method, url) => sqlite(s.dataDir,
      `UPDATE api_requests SET method = '${method}', url = '${url}' WHERE id = '${request.id}'`);
    const setPort = async (web) => s.ok('ostrel.workspace.update_variable',
      { variableId: variable.id, key: 'port', value: port(web) });
    const changes = [
      ['the agent saves the task', () => s.ok('ostrel.ssh.save_task', { taskId: task.id, name: 'mark',
        steps: [step(edited)] }), () => s.ok('ostrel.ssh.save_task', { taskId: task.id, name: 'mark', steps: [step(asked)] })],
      ["the task's step row", () => stepRow(edited), () => stepRow(asked)],
      ["the request's row", () => requestRow('POST', `${b.base}/edited`),
        () => requestRow('GET', 'http://127.0.0.1:{{port}}/asked')],
      ['the variable its URL resolves', () => setPort(b), () => setPort(a)],
    ];
    for (const [change, make, undo] of changes) {
      const question = await s.failed('ostrel.flow.run', args);
      assert.match(question.confirmation_text, /^FLOW_RUN:/);
      await make();
      const refused = await s.failed('ostrel.flow.run', { ...args, confirm: true, confirmationText: question.confirmation_text });
      assert.equal(refused.error?.code, 'CONFIRMATION_TARGET_CHANGED', `${change}: ${JSON.stringify(refused)}`);
      assert.equal(runs(), 0, change);
      await undo();
    }
    assert.deepEqual([a.seen, b.seen], [[], []]);
    assert.equal(fs.existsSync(asked) || fs.existsSync(edited), false);
    // Asked and confirmed at the same reads, the run goes ahead with them.
    const run = await startRun(s, args);
    await waitFor(async () => (await s.ok('ostrel.flow.get_run', { runId: run.id })).run.status !== 'running');
    const done = (await s.ok('ostrel.flow.get_run', { runId: run.id })).run;
    assert.equal(done.status, 'succeeded', JSON.stringify(done));
    assert.deepEqual([a.seen.map(([p]) => p), b.seen, fs.existsSync(asked), fs.existsSync(edited)],
      [['/asked'], [], true, false]);
    // A variable changed once the run has started: the step that would resolve it fails.
    const later = (await s.ok('ostrel.flow.save', { definition: definition(s.workspaceId, [
      waitStep('pause', 3000), actionStep('fetch', 'api', request.id, null, {}),
    ]) })).flow;
    const started = await startRun(s, { flowId: later.id });
    await setPort(b);
    await waitFor(async () => (await s.ok('ostrel.flow.get_run', { runId: started.id })).run.status !== 'running');
    const failedRun = (await s.ok('ostrel.flow.get_run', { runId: started.id })).run;
    assert.equal(failedRun.status, 'failed', JSON.stringify(failedRun));
    assert.deepEqual([a.seen.length, b.seen], [1, []]);
  } finally {
    await s.close();
    await a.close();
    await b.close();
    fs.rmSync(shared, { recursive: true, force: true });
  }
});

// A confirmation binds the variables as an API step resolves them: by their exact names, so a
// name in two cases is two variables. A change of either refuses the confirmed start, whether
// both cases are the workspace's or one is the environment's,
// and whether the placeholder is in the saved request or comes with a run input.
test('a flow-run confirmation holds every case of a variable name', async () => {
  const [a, b] = [await startWeb(), await startWeb()];
  const s = await policySession('guarded');
  try {
    const port = (web) => new URL(web.base).port;
    const variable = async (key) => (await s.ok('ostrel.workspace.create_variable', { key, value: port(a) })).variable;
    const setVariable = (v, web) => s.ok('ostrel.workspace.update_variable',
      { variableId: v.id, key: v.key, value: port(web) });
    // Created first, each is the one a lower-cased map of the names would lose.
    const [t9port, T9PORT] = [await variable('t9port'), await variable('T9PORT')];
    // One name in two cases across the layers: the environment's replaces neither.
    const xport = await variable('xport');
    await variable('ENVPORT');
    const environment = (await s.ok('ostrel.api.create_environment', { name: 'Prod' })).apiEnvironment;
    const setEnvironment = (envport) => s.ok('ostrel.api.update_environment', {
      environmentId: environment.id, name: 'Prod', variables: [
        { key: 'envport', value: port(envport), enabled: true }, { key: 'XPORT', value: port(a), enabled: true }] });
    await setEnvironment(a);
    const flowOf = async (url, args = {}, inputs = []) => {
      const request = (await s.ok('ostrel.api.create_request', { name: url, method: 'GET', url })).request;
      return (await s.ok('ostrel.flow.save', { definition: definition(s.workspaceId,
        [actionStep('fetch', 'api', request.id, null, args)], { inputs }) })).flow;
    };
    const saved = await flowOf('http://127.0.0.1:{{t9port}}/v1');
    const inEnvironment = await flowOf('http://127.0.0.1:{{envport}}/v1');
    const acrossLayers = await flowOf('http://127.0.0.1:{{xport}}/v1');
    const byInput = await flowOf('http://127.0.0.1:{{T9PORT}}/unused', { url: '${/inputs/target}' },
      [{ name: 'target', type: 'string', required: true, secret: false }]);
    const target = 'http://127.0.0.1:{{t9port}}/v1';
    const cases = [
      ['workspace variables', { flowId: saved.id }, () => setVariable(t9port, b), () => setVariable(t9port, a)],
      ['the other case too', { flowId: saved.id }, () => setVariable(T9PORT, b), () => setVariable(T9PORT, a)],
      ['environment variables', { flowId: inEnvironment.id, environmentId: environment.id },
        () => setEnvironment(b), () => setEnvironment(a)],
      ['a workspace variable under an environment one', { flowId: acrossLayers.id, environmentId: environment.id },
        () => setVariable(xport, b), () => setVariable(xport, a)],
      ['a run input', { flowId: byInput.id, inputs: { target } }, () => setVariable(t9port, b),
        () => setVariable(t9port, a)],
    ];
    for (const [label, args, change, undo] of cases) {
      const question = await s.failed('ostrel.flow.run', args);
      assert.match(question.confirmation_text ?? '', /^FLOW_RUN:/, label);
      await change();
      const refused = await s.failed('ostrel.flow.run',
        { ...args, confirm: true, confirmationText: question.confirmation_text });
      assert.equal(refused.error?.code, 'CONFIRMATION_TARGET_CHANGED', `${label}: ${JSON.stringify(refused)}`);
      await undo();
    }
    assert.deepEqual([a.seen, b.seen], [[], []]);
    // Asked and confirmed with the variables unchanged, each run goes where it was asked to.
    for (const [label, args] of cases) {
      const run = await startRun(s, args);
      await waitFor(async () => (await s.ok('ostrel.flow.get_run', { runId: run.id })).run.status !== 'running');
      assert.equal((await s.ok('ostrel.flow.get_run', { runId: run.id })).run.status, 'succeeded', label);
    }
    assert.deepEqual([a.seen.map(([p]) => p), b.seen], [Array(cases.length).fill('/v1'), []]);
  } finally {
    await s.close();
    await a.close();
    await b.close();
  }
});

// A flow-run confirmation holds only for where the flow's connections pointed when it was
// asked: an SSH or database connection retargeted since (a change of its row, as the desktop
// or sync would make it) refuses the confirmed start, and no run is stored.
test('a confirmed flow run starts only while its connections reach what was asked', async (t) => {
  const pg = pgServer(t);
  if (!pg) return;
  const shared = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-mcp-flow-target-'));
  fs.chmodSync(shared, 0o777);
  const marker = path.join(shared, 'ran');
  const s = await policySession('full_access');
  try {
    const database = (await s.ok('ostrel.db.create_connection', { name: 'pg', driver: 'postgres', host: pg.host,
      port: pg.port, database: pg.db, username: pg.user, sslMode: 'disable', password: pg.password })).connection;
    const ssh = (await s.ok('ostrel.ssh.create_connection', { name: 'box', host: '127.0.0.1',
      port: Number(env.OSTREL_TEST_SSH_PORT), username: env.OSTREL_TEST_SSH_USER, authKind: 'private-key',
      keyPath: path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519') })).connection;
    const task = (await s.ok('ostrel.ssh.save_task', { name: 'mark', defaultConnectionId: ssh.id, steps: [{
      name: 'mark', stepType: 'command', position: 0, enabled: true,
      configJson: { command: `touch ${marker}`, workingDirectory: '', timeoutSeconds: 60, continueOnError: false },
    }] })).task.task;
    const flow = (await s.ok('ostrel.flow.save', { definition: definition(s.workspaceId, [
      actionStep('check', 'database', database.id, null, { sql: 'SELECT 1' }),
      actionStep('mark', 'ssh', task.id, ssh.id, { inputs: {} }),
    ]) })).flow;
    const args = { flowId: flow.id };
    const runs = () => sqlite(s.dataDir, `SELECT count(*) FROM flow_runs WHERE flow_id = '${flow.id}'`)[0][0];
    const row = (sql) => sqlite(s.dataDir, sql.replaceAll('$ssh', ssh.id).replaceAll('$db', database.id));
    const changes = [
      ["UPDATE connections SET host = 'localhost' WHERE id = '$ssh'", "UPDATE connections SET host = '127.0.0.1' WHERE id = '$ssh'"],
      ["UPDATE ssh_connections SET username = 'root' WHERE connection_id = '$ssh'",
        `UPDATE ssh_connections SET username = '${env.OSTREL_TEST_SSH_USER}' WHERE connection_id = '$ssh'`],
      ["UPDATE database_connections SET database_name = 'postgres' WHERE connection_id = '$db'",
        `UPDATE database_connections SET database_name = '${pg.db}' WHERE connection_id = '$db'`],
      [`UPDATE connections SET port = ${pg.port + 1} WHERE id = '$db'`, `UPDATE connections SET port = ${pg.port} WHERE id = '$db'`],
    ];
    for (const [change, back] of changes) {
      const asked = await s.failed('ostrel.flow.run', args);
      assert.match(asked.confirmation_text, /^FLOW_RUN:/);
      row(change);
      const refused = await s.failed('ostrel.flow.run', { ...args, confirm: true, confirmationText: asked.confirmation_text });
      assert.equal(refused.error.code, 'CONFIRMATION_TARGET_CHANGED', `${change}: ${JSON.stringify(refused)}`);
      assert.equal(Number(runs()), 0, change);
      row(back);
    }
    assert.equal(fs.existsSync(marker), false);
    // Asked and confirmed at the same targets, the run goes ahead.
    const run = await startRun(s, args);
    await waitFor(async () => (await s.ok('ostrel.flow.get_run', { runId: run.id })).run.status !== 'running');
    const done = (await s.ok('ostrel.flow.get_run', { runId: run.id })).run;
    assert.equal(done.status, 'succeeded', JSON.stringify(done));
    assert.equal(fs.existsSync(marker), true);
  } finally {
    await s.close();
    fs.rmSync(shared, { recursive: true, force: true });
  }
});
