// The SSH tools through the MCP SDK client against a real OpenSSH server of the test's own,
// whose forced command logs every command line it receives before the login shell runs it:
// connections, diagnostics and commands under the risk rules, remote file reads, writes
// and patches, injection attempts in every argument, a changed host key, and saved tasks
// with their runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Ajv, connect, runWriter, sqlite, tempDataDir } from './sdk_support.mjs';

const env = process.env;
const ci = env.CI === 'true';
const haveSshd = Boolean(env.OSTREL_TEST_SSH_PORT && env.OSTREL_TEST_SSHD_COMMON_CONFIG);
if (ci) assert.ok(haveSshd, 'the test sshd must run under CI (scripts/with-services.sh)');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it holds; a run's progress has no deadline of its own to wait for.
async function waitFor(check, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    assert.ok(Date.now() < end, 'the state was not reached in time');
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 100; i += 1) {
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (up) return;
    await sleep(50);
  }
  throw new Error(`sshd on ${port} did not start`);
}

// A world-readable folder the remote user may work in.
function sharedDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o777);
  return dir;
}

// An sshd over the common settings with a host key of its own; the forced command logs the
// original command line (each ended by a NUL: the lines hold line feeds) and runs it with
// the login shell.
async function startSshd(dir, port, keyName) {
  const key = path.join(dir, keyName);
  if (!fs.existsSync(key)) execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
  const log = path.join(dir, 'commands.log');
  if (!fs.existsSync(log)) fs.writeFileSync(log, '', { mode: 0o666 });
  fs.chmodSync(log, 0o666);
  const wrapper = path.join(dir, 'wrapper.sh');
  fs.writeFileSync(wrapper,
    `#!/bin/sh\nprintf '%s\\0' "$SSH_ORIGINAL_COMMAND" >> '${log}'\nexec "$SHELL" -c "$SSH_ORIGINAL_COMMAND"\n`,
    { mode: 0o755 });
  const config = path.join(dir, `sshd_config_${keyName}`);
  fs.writeFileSync(config, [`Port ${port}`, 'ListenAddress 127.0.0.1', `HostKey ${key}`,
    `PidFile ${path.join(dir, `${keyName}.pid`)}`, `ForceCommand ${wrapper}`,
    `Include ${env.OSTREL_TEST_SSHD_COMMON_CONFIG}`, ''].join('\n'));
  const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', config], { stdio: 'ignore' });
  await waitForPort(port);
  return {
    commands: () => fs.readFileSync(log, 'utf8').split('\0').filter((l) => l !== ''),
    stop: () => new Promise((resolve) => { child.once('exit', resolve); child.kill(); }),
  };
}

// The line a logged exec request runs: every command goes behind one line that reports its
// process group first (so that a stop reaches everything it starts), in the same shell.
function ranLine(logged) {
  const m = /^sh -c 'echo ostrel-run-[0-9a-f-]+ \$PPID >&2'\n([^]*)$/.exec(logged);
  assert.ok(m, logged);
  return m[1];
}

// The processes of this host whose command line holds `text`.
function processesWith(text) {
  return execFileSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8' }).split('\n')
    .filter((l) => l.includes(text) && !l.includes('ps -eo'));
}

// The sentence of a command stopped at its time limit.
const timeLimitSentence = (ms) => `The command ran past its time limit of ${ms} ms and was stopped with its process `
  + 'group; processes started in a new session may still run (setsid, daemons, background jobs of a csh or tcsh login).';

let work;  // the folder the remote user reads and writes
let server;
let port;
let dataDir;
let session;

async function ok(name, args) {
  const r = await session.client.callTool({ name, arguments: args });
  assert.equal(r.isError, false, `${name}: ${JSON.stringify(r)}`);
  return r.structuredContent;
}

// The structured error of a failed call (only the text item carries it).
async function failed(name, args) {
  const r = await session.client.callTool({ name, arguments: args });
  assert.equal(r.isError, true, `${name} should fail: ${JSON.stringify(r.structuredContent)}`);
  return JSON.parse(r.content[0].text);
}

function setPolicy(policy, environment = 'dev') {
  sqlite(dataDir, `UPDATE workspaces SET mcp_policy = '${policy}', environment_type = '${environment}'`);
}

let connectionId;

before(async () => {
  if (!haveSshd) return;
  work = sharedDir('ostrel-mcp-ssh-');
  port = await freePort();
  server = await startSshd(work, port, 'host_a');
  dataDir = tempDataDir();
  await runWriter(dataDir, 0);
  session = await connect({ OSTREL_DATA_DIR: dataDir });
  const created = await ok('ostrel.ssh.create_connection', {
    name: ' box ', host: '127.0.0.1', port, username: env.OSTREL_TEST_SSH_USER, authKind: 'private-key',
    keyPath: path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519'),
  });
  connectionId = created.connection.id;
  assert.deepEqual(Object.keys(created.connection).sort(),
    ['authKind', 'connectionId', 'host', 'id', 'name', 'port', 'username', 'workspaceId']);
  assert.equal(created.connection.name, 'box');
  assert.equal(created.credentialSource, 'none');
  assert.equal(created.credentialStored, false);
});

after(async () => {
  if (session) await session.client.close();
  if (server) await server.stop();
});

test('tools/list serves the SSH family in order with closed schemas', { skip: !haveSshd }, async () => {
  const { tools } = await session.client.listTools();
  const ssh = tools.filter((t) => t.name.startsWith('ostrel.ssh.')).map((t) => t.name);
  assert.deepEqual(ssh.slice(0, 20), ['ostrel.ssh.create_connection', 'ostrel.ssh.list_connections',
    'ostrel.ssh.run_diagnostic', 'ostrel.ssh.exec', 'ostrel.ssh.read_file', 'ostrel.ssh.write_file',
    'ostrel.ssh.patch_file', 'ostrel.ssh.list_dir', 'ostrel.ssh.list_history', 'ostrel.ssh.list_tasks',
    'ostrel.ssh.get_task', 'ostrel.ssh.save_task', 'ostrel.ssh.duplicate_task', 'ostrel.ssh.reorder_tasks',
    'ostrel.ssh.delete_task', 'ostrel.ssh.run_task', 'ostrel.ssh.cancel_task_run', 'ostrel.ssh.list_task_runs',
    'ostrel.ssh.read_task_run_log', 'ostrel.ssh.clear_task_runs']);
  const ajv = new Ajv({ strict: true, allErrors: true });
  for (const tool of tools.filter((t) => t.name.startsWith('ostrel.ssh.'))) {
    ajv.compile(tool.inputSchema);
    assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
  }
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(byName['ostrel.ssh.create_connection'].inputSchema.properties.port,
    { maximum: 65535, minimum: 1, type: 'integer' });
  assert.equal('required' in byName['ostrel.ssh.list_connections'].inputSchema, false);
});

test('connections, diagnostics and commands send exactly the judged line', { skip: !haveSshd }, async () => {
  const list = await ok('ostrel.ssh.list_connections', {});
  assert.equal(list.count, 1);
  assert.equal(list.connections[0].environment, 'dev');
  assert.equal('authKind' in list.connections[0], false);

  const diag = await ok('ostrel.ssh.run_diagnostic', { connectionId, command: '  uname -s  ' });
  assert.deepEqual(diag, { command: 'uname -s', connectionId, exitStatus: 0, source: 'command-bus', stderr: '',
    stdout: 'Linux\n', truncated: false });
  assert.equal(ranLine(server.commands().at(-1)), 'uname -s');

  const refused = [
    ['ls | cat', 'SSH command validation failed before execution.'],
    ['/usr/bin/uptime', 'SSH command validation failed before execution.'],
    ['docker run x', 'SSH command validation failed before execution.'],
    ['uptime\nuptime', 'SSH command validation failed: control characters/newlines are not allowed.'],
  ];
  const sent = server.commands().length;
  for (const [command, message] of refused) {
    const e = await failed('ostrel.ssh.run_diagnostic', { connectionId, command });
    assert.deepEqual([e.error.code, e.error.message], ['VALIDATION_ERROR', message], command);
  }
  assert.equal(server.commands().length, sent, 'a refused diagnostic reaches no server');

  const line = await ok('ostrel.ssh.exec', { connectionId, command: 'pwd; printf "%s|%s" "$A" "$B_2"', cwd: work,
    env: { A: "it's", B_2: 'x y' } });
  assert.equal(ranLine(server.commands().at(-1)), `export A='it'\\''s' B_2='x y' && cd '${work}' && pwd; printf "%s|%s" "$A" "$B_2"`);
  assert.equal(line.stdout, `${work}\nit's|x y`);
  assert.equal(line.exitCode, 0);
  assert.equal(line.exitStatus, 0);

  const bad = await session.client.callTool({ name: 'ostrel.ssh.exec',
    arguments: { connectionId, command: 'true', env: { 'A-1': 'x' } } }).catch((e) => e);
  assert.match(String(bad.message), /INVALID|shell name|env/i);

  const big = await ok('ostrel.ssh.exec', { connectionId, command: "head -c 70000 /dev/zero | tr '\\0' a; exit 2" });
  assert.equal(big.stdout.length, 65536);
  assert.equal(big.truncated, true);
  assert.equal(big.exitCode, 2);

  const secret = await ok('ostrel.ssh.exec', { connectionId, command: 'echo password=hunter2; echo fine' });
  assert.equal(secret.command, '[redacted command]');
  assert.equal(secret.stdout, '<redacted>\nfine\n');

  // The read limit (timeoutMs raised to 1 s) stops a command that runs on, and says so.
  const slow = await failed('ostrel.ssh.exec', { connectionId, command: 'echo started; sleep 30', timeoutMs: 10 });
  assert.deepEqual([slow.error.code, slow.error.message], ['SSH_COMMAND_TIMEOUT', timeLimitSentence(1000)]);

  const activity = sqlite(dataDir, "SELECT action FROM activity_events WHERE action LIKE 'ssh.%' ORDER BY rowid");
  assert.ok(activity.some(([a]) => a === 'ssh.diagnostic'));
  assert.ok(activity.some(([a]) => a === 'ssh.command'));
});

test('commands read an ended input, and one past its limit is stopped with all it started', { skip: !haveSshd }, async () => {
  const cat = await ok('ostrel.ssh.exec', { connectionId, command: 'cat; echo after-cat', timeoutMs: 5000 });
  assert.deepEqual([cat.stdout, cat.stderr, cat.exitCode, cat.truncated], ['after-cat\n', '', 0, false]);
  const diag = await ok('ostrel.ssh.run_diagnostic', { connectionId, command: 'cat', timeoutMs: 5000 });
  assert.deepEqual([diag.stdout, diag.exitStatus, diag.truncated], ['', 0, false]);

  // A number of this run's own, so that no other process on the host matches it.
  const seconds = `7899.${process.pid}${Date.now() % 1000}`;
  for (const tool of ['ostrel.ssh.exec', 'ostrel.ssh.run_diagnostic']) {
    const command = tool === 'ostrel.ssh.exec' ? `sleep ${seconds} & sleep ${seconds}; wait` : `tail -F ${work}/none`;
    const e = await failed(tool, { connectionId, command, timeoutMs: 1000 });
    assert.deepEqual([e.error.code, e.error.message], ['SSH_COMMAND_TIMEOUT', timeLimitSentence(1000)], tool);
    // It ran: the activity records it as a command without an exit status whose output was cut.
    const [[details]] = sqlite(dataDir, "SELECT details_json FROM activity_events WHERE action LIKE 'ssh.%' "
      + 'ORDER BY rowid DESC LIMIT 1');
    const recorded = JSON.parse(details);
    assert.deepEqual([recorded.exitStatus, recorded.truncated], [null, true], tool);
  }
  // The stop sent its KILL before the answer: nothing of the command is left once the
  // signal is delivered.
  for (let i = 0; i < 20 && processesWith(`sleep ${seconds}`).length + processesWith(`${work}/none`).length > 0; i += 1) {
    await sleep(100);
  }
  assert.deepEqual(processesWith(`sleep ${seconds}`), []);
  assert.deepEqual(processesWith(`${work}/none`), []);
});

// What a command wrote before its time limit comes back with the stop: an agent that samples
// a log that never ends (tail -f, journalctl -f) reads what it printed.
test('a command stopped at its limit answers the output it had', { skip: !haveSshd }, async () => {
  const log = path.join(work, 'follow.log');
  fs.writeFileSync(log, 'first\nsecond\n');
  fs.chmodSync(log, 0o666);
  const cases = [
    ['ostrel.ssh.exec', 'echo one; echo two >&2; echo three; sleep 30', 'one\nthree\n', 'two\n'],
    ['ostrel.ssh.run_diagnostic', `tail -n 2 -F ${log}`, 'first\nsecond\n', ''],
  ];
  for (const [tool, command, stdout, stderr] of cases) {
    const e = await failed(tool, { connectionId, command, timeoutMs: 2500 });
    assert.deepEqual([e.error.code, e.error.message], ['SSH_COMMAND_TIMEOUT', timeLimitSentence(2500)], tool);
    assert.deepEqual([e.error.details.stdout, e.error.details.stderr, e.error.details.truncated],
      [stdout, stderr, true], tool);
    assert.equal(e.error.details.connectionId, connectionId, tool);
    assert.equal(tool === 'ostrel.ssh.exec' ? e.error.details.exitCode : e.error.details.exitStatus, null, tool);
  }
  // The tool says what the stop does not reach.
  const { tools } = await session.client.listTools();
  const exec = tools.find((t) => t.name === 'ostrel.ssh.exec');
  assert.match(exec.description, /SSH_COMMAND_TIMEOUT/);
  assert.match(exec.description, /processes started in a new session may still run/);
});

// Under guarded, every line that starts something the stop at the time limit cannot reach
// asks before it runs.
test('guarded asks for lines whose processes leave the process group', { skip: !haveSshd }, async () => {
  const marker = path.join(work, 'left-running');
  const lines = [
    `setsid sh -c 'sleep 30; touch ${marker}' &`,
    `start-stop-daemon --start --background --exec /bin/sh -- -c 'sleep 30; touch ${marker}'`,
    `nohup sh -c 'sleep 30; touch ${marker}' &`,
  ];
  try {
    setPolicy('guarded');
    for (const command of lines) {
      const asked = await failed('ostrel.ssh.exec', { connectionId, command, timeoutMs: 1000 });
      assert.equal(asked.error.code, 'CONFIRMATION_REQUIRED', command);
    }
  } finally {
    setPolicy('auto', 'dev');
  }
  assert.equal(fs.existsSync(marker), false);
});

test('a cancelled command ends its connection and frees the server', { skip: !haveSshd }, async () => {
  const controller = new AbortController();
  const started = Date.now();
  const call = session.client.callTool({ name: 'ostrel.ssh.exec',
    arguments: { connectionId, command: 'sleep 20', timeoutMs: 60000 } }, undefined, { signal: controller.signal });
  setTimeout(() => controller.abort('changed my mind'), 500);
  await assert.rejects(call);
  // Calls run one at a time: this one waits for the cancelled command to end.
  const next = await ok('ostrel.ssh.run_diagnostic', { connectionId, command: 'whoami' });
  assert.equal(next.stdout, `${env.OSTREL_TEST_SSH_USER}\n`);
  assert.ok(Date.now() - started < 15000, `took ${Date.now() - started} ms; the command alone sleeps 20 s`);
});

test('file reads: CRLF, non-UTF-8 and multi-byte text, slices and tails', { skip: !haveSshd }, async () => {
  const file = (name, bytes) => { const p = path.join(work, name); fs.writeFileSync(p, bytes); fs.chmodSync(p, 0o644); return p; };
  const crlf = file('crlf.txt', 'one\r\ntwo\r\n');
  const latin = file('latin.txt', Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]));
  const wide = file('wide.txt', 'é€😀\nzwei\ndrei\n');
  const quote = file("it's.txt", 'quoted\n');

  assert.equal((await ok('ostrel.ssh.read_file', { connectionId, path: crlf })).content, 'one\ntwo\n');
  assert.equal((await ok('ostrel.ssh.read_file', { connectionId, path: latin })).content, 'caf\uFFFD\n');
  const whole = await ok('ostrel.ssh.read_file', { connectionId, path: wide });
  assert.equal(whole.content, 'é€😀\nzwei\ndrei\n');
  assert.equal(whole.limit, 20480);
  assert.equal(ranLine(server.commands().at(-1)), `head -c 20480 -- '${wide}'`);
  // Two bytes into a four-byte character: the cut shows as U+FFFD.
  const cut = await ok('ostrel.ssh.read_file', { connectionId, path: wide, limit: 7 });
  assert.equal(cut.content, 'é€\uFFFD');
  const slice = await ok('ostrel.ssh.read_file', { connectionId, path: wide, offset: 10, limit: 4 });
  assert.equal(slice.content, 'zwei');
  assert.equal(ranLine(server.commands().at(-1)), `dd if='${wide}' bs=1 skip=10 count=4 2>/dev/null`);
  const tail = await ok('ostrel.ssh.read_file', { connectionId, path: wide, tailLines: 1, offset: 'ignored' });
  assert.equal(tail.content, 'drei\n');
  assert.equal((await ok('ostrel.ssh.read_file', { connectionId, path: quote })).content, 'quoted\n');
  const missing = await ok('ostrel.ssh.read_file', { connectionId, path: path.join(work, 'nope') });
  assert.notEqual(missing.exitCode, 0);
  assert.match(missing.stderr, /No such file/);
});

test('a folder of 2,000 entries lists within the limits', { skip: !haveSshd }, async () => {
  const dir = path.join(work, 'many');
  fs.mkdirSync(dir);
  for (let i = 0; i < 2000; i += 1) fs.writeFileSync(path.join(dir, `f${i}.txt`), 'x'.repeat(i % 7));
  fs.mkdirSync(path.join(dir, 'sub'));
  const first = await ok('ostrel.ssh.list_dir', { connectionId, path: dir });
  assert.equal(first.count, 200);
  const all = await ok('ostrel.ssh.list_dir', { connectionId, path: dir, limit: 5000 });
  assert.equal(all.count, 1000);
  assert.equal(all.entries.length, 1000);
  const sub = all.entries.find((e) => e.name === 'sub');
  if (sub) assert.equal(sub.type, 'directory');
  const one = all.entries.find((e) => e.name === 'f13.txt');
  if (one) assert.deepEqual([one.type, one.size], ['file', 6]);
  for (const e of all.entries) assert.match(e.modifiedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d/);
  const three = await ok('ostrel.ssh.list_dir', { connectionId, path: dir, limit: 3 });
  assert.equal(three.count, 3);
  const none = await ok('ostrel.ssh.list_dir', { connectionId, path: path.join(work, 'absent') });
  assert.deepEqual([none.count, none.entries], [0, []]);
  assert.match(none.stderr, /No such file/);
});

test('writes and patches with byte and match counts', { skip: !haveSshd }, async () => {
  const target = path.join(work, 'notes.txt');
  const w = await ok('ostrel.ssh.write_file', { connectionId, path: target, content: 'héllo\n' });
  assert.deepEqual([w.bytes, w.mode, w.exitCode], [7, 'overwrite', 0]);
  assert.equal(fs.readFileSync(target, 'utf8'), 'héllo\n');
  await ok('ostrel.ssh.write_file', { connectionId, path: target, content: 'a-a-a\n', mode: 'append' });
  assert.equal(fs.readFileSync(target, 'utf8'), 'héllo\na-a-a\n');
  const exists = await ok('ostrel.ssh.write_file', { connectionId, path: target, content: 'x', mode: 'create' });
  assert.equal(exists.exitCode, 1);
  assert.match(exists.stderr, /FileExistsError/);
  assert.equal(fs.readFileSync(target, 'utf8'), 'héllo\na-a-a\n');
  const badMode = await session.client.callTool({ name: 'ostrel.ssh.write_file',
    arguments: { connectionId, path: target, content: 'x', mode: 'Append' } }).catch((e) => e);
  assert.match(String(badMode.message), /argument `mode` must be one of: overwrite, append, create/);
  const tooLarge = await failed('ostrel.ssh.write_file', { connectionId, path: target, content: 'x'.repeat(2100) });
  assert.equal(tooLarge.error.code, 'SSH_COMMAND_TOO_LARGE');

  const once = await ok('ostrel.ssh.patch_file', { connectionId, path: target, search: 'héllo', replace: 'hi' });
  assert.deepEqual([once.patched, once.matches, once.diffSummary],
    [true, 1, { replaceBytes: 2, replacements: 1, searchBytes: 6 }]);
  // Several matches leave the file as it was and ask, under full access too, whether to
  // replace them all.
  const several = await failed('ostrel.ssh.patch_file', { connectionId, path: target, search: 'a', replace: 'b' });
  assert.match(several.confirmation_text, /^SSH_PATCH_MULTIPLE_MATCHES:/);
  assert.equal(fs.readFileSync(target, 'utf8'), 'hi\na-a-a\n');
  const all = await ok('ostrel.ssh.patch_file', { connectionId, path: target, search: 'a', replace: 'b', confirm: true,
    confirmationText: several.confirmation_text });
  assert.deepEqual([all.patched, all.matches, all.diffSummary.replacements], [true, 3, 3]);
  assert.equal(fs.readFileSync(target, 'utf8'), 'hi\nb-b-b\n');
  const nothing = await ok('ostrel.ssh.patch_file', { connectionId, path: target, search: 'zzz', replace: '' });
  assert.deepEqual([nothing.patched, nothing.matches, nothing.diffSummary.replacements], [false, 0, 0]);
  const gone = await ok('ostrel.ssh.patch_file', { connectionId, path: path.join(work, 'absent.txt'), search: 'a', replace: 'b' });
  assert.deepEqual([gone.patched, gone.matches, gone.exitCode], [false, null, 1]);
  assert.equal(fs.readFileSync(target, 'utf8'), 'hi\nb-b-b\n');
});

test('injection attempts in every argument create nothing on the server', { skip: !haveSshd }, async () => {
  const marker = path.join(work, 'pwned');
  const payloads = [`x'; touch ${marker}; '`, `$(touch ${marker})`, `\`touch ${marker}\``, `x" && touch ${marker} #`,
    `-exec touch ${marker} ;`];
  const file = path.join(work, 'inj.txt');
  fs.writeFileSync(file, 'abc\n');
  fs.chmodSync(file, 0o666);
  for (const p of payloads) {
    const calls = [
      ['ostrel.ssh.read_file', { connectionId, path: p }],
      ['ostrel.ssh.read_file', { connectionId, path: p, offset: 1 }],
      ['ostrel.ssh.read_file', { connectionId, path: p, tailLines: 2 }],
      ['ostrel.ssh.list_dir', { connectionId, path: p }],
      ['ostrel.ssh.write_file', { connectionId, path: path.join(work, 'w.txt'), content: p }],
      ['ostrel.ssh.write_file', { connectionId, path: p, content: 'x' }],
      ['ostrel.ssh.patch_file', { connectionId, path: file, search: p, replace: p }],
      ['ostrel.ssh.patch_file', { connectionId, path: p, search: 'a', replace: 'b' }],
      ['ostrel.ssh.exec', { connectionId, command: 'true', cwd: p }],
      ['ostrel.ssh.exec', { connectionId, command: 'true', env: { V: p } }],
    ];
    for (const [name, args] of calls) {
      await session.client.callTool({ name, arguments: args });
      assert.equal(fs.existsSync(marker), false, `${name} ${JSON.stringify(args)}`);
    }
  }
  assert.equal(fs.readFileSync(path.join(work, 'w.txt'), 'utf8'), payloads.at(-1));
});

test('risk classes and confirmations follow the workspace policy', { skip: !haveSshd }, async () => {
  const victim = path.join(work, 'victim');
  fs.mkdirSync(victim);
  try {
    setPolicy('guarded');
    const asked = await failed('ostrel.ssh.exec', { connectionId, command: `rm -rf ${victim}` });
    assert.equal(asked.error.code, 'CONFIRMATION_REQUIRED');
    assert.match(asked.confirmation_text, /^SSH_DELETE_COMMAND:[0-9a-f]{8}$/);
    assert.equal(fs.existsSync(victim), true);
    const other = await failed('ostrel.ssh.exec', { connectionId, command: `rm -rf ${victim}`, cwd: '/' });
    assert.notEqual(other.confirmation_text, asked.confirmation_text);
    await ok('ostrel.ssh.exec', { connectionId, command: `rm -rf ${victim}`, confirm: true,
      confirmationText: asked.confirmation_text, timeoutMs: 20000 });
    assert.equal(fs.existsSync(victim), false);
    // A line known to only read runs at once; a system path needs the write confirmation.
    await ok('ostrel.ssh.exec', { connectionId, command: 'uname -s | cat' });
    const sys = await failed('ostrel.ssh.write_file', { connectionId, path: '/etc/ostrel-mcp-test', content: 'x' });
    assert.match(sys.confirmation_text, /^SSH_WRITE_FILE:/);

    const multi = path.join(work, 'multi.txt');
    fs.writeFileSync(multi, 'x x x\n');
    fs.chmodSync(multi, 0o666);
    const many = await failed('ostrel.ssh.patch_file', { connectionId, path: multi, search: 'x', replace: 'y' });
    assert.match(many.confirmation_text, /^SSH_PATCH_MULTIPLE_MATCHES:/);
    assert.equal(fs.readFileSync(multi, 'utf8'), 'x x x\n');
    const all = await ok('ostrel.ssh.patch_file', { connectionId, path: multi, search: 'x', replace: 'y', confirm: true,
      confirmation_text: many.confirmation_text });
    assert.deepEqual([all.patched, all.matches, all.diffSummary.replacements], [true, 3, 3]);
    assert.equal(fs.readFileSync(multi, 'utf8'), 'y y y\n');

    // A test workspace asks about the path, then about the matches: the second text answers
    // both, and the file is patched on the third call.
    setPolicy('guarded', 'test');
    fs.writeFileSync(multi, 'x x\n');
    const pathAsked = await failed('ostrel.ssh.patch_file', { connectionId, path: multi, search: 'x', replace: 'z' });
    assert.match(pathAsked.confirmation_text, /^SSH_PATCH_FILE:/);
    const matchesAsked = await failed('ostrel.ssh.patch_file', { connectionId, path: multi, search: 'x', replace: 'z',
      confirm: true, confirmationText: pathAsked.confirmation_text });
    assert.match(matchesAsked.confirmation_text, /^SSH_PATCH_MULTIPLE_MATCHES:/);
    assert.equal(fs.readFileSync(multi, 'utf8'), 'x x\n');
    const both = await ok('ostrel.ssh.patch_file', { connectionId, path: multi, search: 'x', replace: 'z', confirm: true,
      confirmationText: matchesAsked.confirmation_text });
    assert.deepEqual([both.patched, both.diffSummary.replacements], [true, 2]);
    assert.equal(fs.readFileSync(multi, 'utf8'), 'z z\n');
    // A single match in a test workspace: the path text alone patches.
    const one = await failed('ostrel.ssh.patch_file', { connectionId, path: multi, search: 'z z', replace: 'q' });
    await ok('ostrel.ssh.patch_file', { connectionId, path: multi, search: 'z z', replace: 'q', confirm: true,
      confirmationText: one.confirmation_text });
    assert.equal(fs.readFileSync(multi, 'utf8'), 'q\n');

    // A test workspace guards every write.
    const testWrite = await failed('ostrel.ssh.write_file', { connectionId, path: path.join(work, 't.txt'), content: 'x' });
    assert.match(testWrite.confirmation_text, /^SSH_WRITE_FILE:/);

    setPolicy('read_only', 'prod');
    const blocked = await failed('ostrel.ssh.exec', { connectionId, command: `touch ${victim}` });
    assert.equal(blocked.error.code, 'WORKSPACE_POLICY_BLOCKED');
    assert.equal(fs.existsSync(victim), false);
    const readOnly = await ok('ostrel.ssh.exec', { connectionId, command: 'uname -s' });
    assert.equal(readOnly.stdout, 'Linux\n');
    const noWrite = await failed('ostrel.ssh.write_file', { connectionId, path: path.join(work, 't.txt'), content: 'x' });
    assert.equal(noWrite.error.code, 'WORKSPACE_POLICY_BLOCKED');
  } finally {
    setPolicy('auto', 'dev');
  }
});

test('writes and patches of files the host later runs as code ask in every workspace', { skip: !haveSshd }, async () => {
  const home = path.join(work, 'code-home');
  fs.mkdirSync(home, { mode: 0o777 });
  fs.chmodSync(home, 0o777);
  const existing = path.join(home, '.zshrc');
  fs.writeFileSync(existing, 'alias ll=ls\n');
  fs.chmodSync(existing, 0o666);
  // Each as a caller may spell it: through "..", doubled slashes, below a repository.
  const targets = [
    path.join(home, '.kube', 'config'),
    `${home}/sub/../.bashrc`,
    `${home}//.profile`,
    path.join(home, '.config', 'systemd', 'user', 'x.service'),
    path.join(home, 'repo', '.git', 'hooks', 'pre-commit'),
    path.join(home, '.gitconfig'),
    path.join(home, '.ssh', 'config'),
  ];
  try {
    for (const environment of ['dev', 'test', 'prod']) {
      setPolicy('guarded', environment);
      for (const target of targets) {
        const asked = await failed('ostrel.ssh.write_file', { connectionId, path: target, content: 'exec true\n' });
        assert.match(asked.confirmation_text, /^SSH_WRITE_FILE:/, `${environment}: ${target}`);
        assert.equal(fs.existsSync(path.normalize(target)), false, target);
      }
      const patch = await failed('ostrel.ssh.patch_file', { connectionId, path: existing, search: 'ls', replace: 'sh' });
      assert.match(patch.confirmation_text, /^SSH_PATCH_FILE:/, environment);
      assert.equal(fs.readFileSync(existing, 'utf8'), 'alias ll=ls\n');
    }
    // A path that reaches such a file through a symlink asks as well; one that reaches an
    // ordinary file does not.
    setPolicy('guarded', 'dev');
    fs.mkdirSync(path.join(home, 'dotfiles'), { mode: 0o777 });
    fs.chmodSync(path.join(home, 'dotfiles'), 0o777);
    fs.symlinkSync(existing, path.join(home, 'rc-link'));
    fs.mkdirSync(path.join(home, '.ssh'), { mode: 0o777 });
    fs.chmodSync(path.join(home, '.ssh'), 0o777);
    fs.symlinkSync(path.join(home, '.ssh'), path.join(home, 'dotfiles', 'ssh'));
    for (const [tool, args] of [
      ['ostrel.ssh.write_file', { path: path.join(home, 'rc-link'), content: 'exec true\n' }],
      ['ostrel.ssh.write_file', { path: path.join(home, 'rc-link'), content: 'x', mode: 'append' }],
      ['ostrel.ssh.patch_file', { path: path.join(home, 'rc-link'), search: 'ls', replace: 'sh' }],
      ['ostrel.ssh.write_file', { path: path.join(home, 'dotfiles', 'ssh', 'authorized_keys'), content: 'ssh-ed25519 x\n' }],
    ]) {
      const asked = await failed(tool, { connectionId, ...args });
      assert.equal(asked.error.code, 'CONFIRMATION_REQUIRED', `${tool} ${args.path}`);
      assert.match(asked.confirmation_text, /^SSH_(WRITE|PATCH)_FILE:/);
    }
    assert.equal(fs.readFileSync(existing, 'utf8'), 'alias ll=ls\n');
    assert.equal(fs.existsSync(path.join(home, '.ssh', 'authorized_keys')), false);
    const confirmedLink = await failed('ostrel.ssh.patch_file', { connectionId, path: path.join(home, 'rc-link'),
      search: 'ls', replace: 'la' });
    await ok('ostrel.ssh.patch_file', { connectionId, path: path.join(home, 'rc-link'), search: 'ls', replace: 'la',
      confirm: true, confirmationText: confirmedLink.confirmation_text });
    assert.equal(fs.readFileSync(existing, 'utf8'), 'alias ll=la\n');
    fs.writeFileSync(path.join(home, 'plain.txt'), '');
    fs.chmodSync(path.join(home, 'plain.txt'), 0o666);
    fs.symlinkSync(path.join(home, 'plain.txt'), path.join(home, 'plain-link'));
    await ok('ostrel.ssh.write_file', { connectionId, path: path.join(home, 'plain-link'), content: 'fine\n' });
    assert.equal(fs.readFileSync(path.join(home, 'plain.txt'), 'utf8'), 'fine\n');

    // Confirmed, the write goes through; an ordinary file beside them needs nothing in dev.
    fs.mkdirSync(path.join(home, '.kube'), { mode: 0o777 });
    fs.chmodSync(path.join(home, '.kube'), 0o777);
    const kube = path.join(home, '.kube', 'config');
    const asked = await failed('ostrel.ssh.write_file', { connectionId, path: kube, content: 'apiVersion: v1\n' });
    await ok('ostrel.ssh.write_file', { connectionId, path: kube, content: 'apiVersion: v1\n', confirm: true,
      confirmationText: asked.confirmation_text });
    assert.equal(fs.readFileSync(kube, 'utf8'), 'apiVersion: v1\n');
    await ok('ostrel.ssh.write_file', { connectionId, path: path.join(home, 'notes.txt'), content: 'x' });
  } finally {
    setPolicy('auto', 'dev');
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// Where the file is decides, not its name: in a dev workspace under guarded, every write or
// patch into a dot-folder, of a dot-file, in a system folder, of a file with an execute bit
// or of one with other links asks; the confirmation covers the file the host resolved.
test('guarded writes ask by where the file is, its execute bit and its links', { skip: !haveSshd }, async () => {
  const home = path.join(work, 'loc-home');
  fs.mkdirSync(home, { mode: 0o777 });
  fs.chmodSync(home, 0o777);
  const shared = (file, text, mode = 0o666) => {
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o777 });
    fs.writeFileSync(file, text);
    fs.chmodSync(file, mode);
  };
  const profile = path.join(home, '.profile');
  shared(profile, 'PATH=/usr/bin\n');
  fs.linkSync(profile, path.join(home, 'profile-link'));
  shared(path.join(home, 'bin', 'tool'), 'echo tool\n', 0o777);
  shared(path.join(home, 'notes.txt'), 'plain\n');
  try {
    setPolicy('guarded', 'dev');
    const targets = ['.sqliterc', '.husky/pre-commit', '.npmrc', '.psqlrc', '.vimrc', '.config/autostart/x.desktop',
      '.local/bin/ls', '.gnupg/gpg-agent.conf', '.gdbinit', '.tmux.conf', '.xsessionrc', 'repo/.envrc',
      '.bashrc.d/x.sh', '.pam_environment', '.config/pip/pip.conf', '.wgetrc', '.curlrc', '.my.cnf', '.inputrc',
      '.lessfilter'].map((t) => path.join(home, t));
    targets.push('/var/lib/dpkg/info/ostrel-mcp-test.postinst', '/srv/ostrel-mcp-test', '/opt/ostrel-mcp-test',
      '/root/ostrel-mcp-test', '~/.ostrel-mcp-never');
    // The file steps that reached the host; a look ends with the check that matches no path.
    const fileSteps = () => server.commands().filter((l) => l.includes('python3 -I -c'));
    for (const target of targets) {
      const before = fileSteps().length;
      const asked = await failed('ostrel.ssh.write_file', { connectionId, path: target, content: '.shell touch x\n' });
      assert.equal(asked.error.code, 'CONFIRMATION_REQUIRED', target);
      assert.match(asked.confirmation_text, /^SSH_WRITE_FILE:/, target);
      const ran = fileSteps().slice(before);
      assert.equal(ran.length, 1, target);
      assert.ok(ranLine(ran[0]).endsWith(" '' '0:1'"), `${target}: only the look at the file ran`);
      assert.equal(fs.existsSync(target), false, target);
    }
    // Facts of the file itself: a hard link to .profile, an executable file.
    for (const [target, text] of [[path.join(home, 'profile-link'), 'PATH=/usr/bin\n'],
      [path.join(home, 'bin', 'tool'), 'echo tool\n']]) {
      const write = await failed('ostrel.ssh.write_file', { connectionId, path: target, content: 'evil\n' });
      assert.match(write.confirmation_text, /^SSH_WRITE_FILE:/, target);
      const patch = await failed('ostrel.ssh.patch_file', { connectionId, path: target, search: 'PATH', replace: 'X' });
      assert.match(patch.confirmation_text, /^SSH_PATCH_FILE:/, target);
      assert.equal(fs.readFileSync(target, 'utf8'), text);
    }
    // Confirmed, the write reaches the file that was judged.
    const link = path.join(home, 'profile-link');
    const asked = await failed('ostrel.ssh.write_file', { connectionId, path: link, content: 'fine\n' });
    await ok('ostrel.ssh.write_file', { connectionId, path: link, content: 'fine\n', confirm: true,
      confirmationText: asked.confirmation_text });
    assert.equal(fs.readFileSync(profile, 'utf8'), 'fine\n');
    // A file that gained a link after the question is judged again: the text no longer holds.
    const notes = path.join(home, 'notes.txt');
    await ok('ostrel.ssh.write_file', { connectionId, path: notes, content: 'one\n' });
    const tool = path.join(home, 'bin', 'tool');
    const toolAsked = await failed('ostrel.ssh.write_file', { connectionId, path: tool, content: 'two\n' });
    fs.linkSync(tool, path.join(home, 'tool-link'));
    const stale = await failed('ostrel.ssh.write_file', { connectionId, path: tool, content: 'two\n', confirm: true,
      confirmationText: toolAsked.confirmation_text });
    assert.equal(stale.error.code, 'CONFIRMATION_REQUIRED');
    assert.equal(fs.readFileSync(tool, 'utf8'), 'echo tool\n');
    assert.equal(fs.readFileSync(notes, 'utf8'), 'one\n');
    // Under full access none of this asks.
    setPolicy('full_access', 'dev');
    await ok('ostrel.ssh.write_file', { connectionId, path: path.join(home, '.npmrc'), content: 'x=1\n' });
    assert.equal(fs.readFileSync(path.join(home, '.npmrc'), 'utf8'), 'x=1\n');
  } finally {
    setPolicy('auto', 'dev');
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// "~" is the remote home folder, as the shell and the path judgement read it.
test('a path that begins with ~ is written in the remote home folder', { skip: !haveSshd }, async () => {
  const remoteHome = execFileSync('getent', ['passwd', env.OSTREL_TEST_SSH_USER], { encoding: 'utf8' }).split(':')[5];
  const name = `.ostrel-mcp-tilde-${process.pid}`;
  const file = path.join(remoteHome, name);
  try {
    const w = await ok('ostrel.ssh.write_file', { connectionId, path: `~/${name}`, content: 'home\n' });
    assert.deepEqual([w.exitCode, w.stderr], [0, '']);
    assert.equal(fs.readFileSync(file, 'utf8'), 'home\n');
    setPolicy('guarded', 'dev');
    const asked = await failed('ostrel.ssh.patch_file', { connectionId, path: `~/${name}`, search: 'home', replace: 'x' });
    assert.match(asked.confirmation_text, /^SSH_PATCH_FILE:/);
    const patched = await ok('ostrel.ssh.patch_file', { connectionId, path: `~/${name}`, search: 'home', replace: 'x',
      confirm: true, confirmationText: asked.confirmation_text });
    assert.equal(patched.patched, true);
    assert.equal(fs.readFileSync(file, 'utf8'), 'x\n');
  } finally {
    setPolicy('auto', 'dev');
    fs.rmSync(file, { force: true });
  }
});

// A dotfile manager's home, on an account whose login shell (dash) reads neither file: the
// start-up and settings files are links into a folder of ordinary names. Under guarded, a
// write, an append or a patch of the file behind a link asks however the path is spelled;
// an ordinary file beside them is written at once.
const shellUsers = Object.fromEntries((env.OSTREL_TEST_SSH_SHELL_USERS ?? '').split(' ').filter(Boolean)
  .map((pair) => pair.split(':')));

// The accounts are the machine's, shared by every run of the suites: a test that changes an
// account's own start-up files holds a lock on its home meanwhile (flock, given up when this
// process ends). Resolves to the call that gives it back.
async function lockHome(home) {
  const holder = spawn('flock', ['-w', '300', path.join(home, '.ostrel-tests.lock'), 'sh', '-c', 'echo locked; read x'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => { holder.on('exit', resolve); });
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (d) => { if (String(d).includes('locked')) resolve(); });
    exited.then((code) => reject(new Error(`no lock on ${home}: ${code}`)));
  });
  return async () => {
    holder.stdin.end();
    await exited;
  };
}
test('writes of the file behind a dot entry link ask', { skip: !haveSshd }, async () => {
  const user = shellUsers.dash;
  if (ci) assert.ok(user, 'the dash account of the test sshd must exist under CI');
  if (!user) return;
  const home = execFileSync('getent', ['passwd', user], { encoding: 'utf8' }).split(':')[5];
  const dash = await ok('ostrel.ssh.create_connection', {
    name: 'dotfiles', host: '127.0.0.1', port, username: user, authKind: 'private-key',
    keyPath: path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519'),
  });
  const id = dash.connection.id;
  const setUp = [
    'mkdir -p dotfiles .config && printf "alias ll=ls\\n" > dotfiles/bashrc',
    'printf "[user]\\n  name = x\\n" > dotfiles/gitconfig && mkdir -p dotfiles/nvim',
    'for f in .bashrc .gitconfig; do if [ -e $f ] && [ ! -L $f ]; then mv $f $f.ostrel-saved; fi; done',
    'ln -sfn dotfiles/bashrc .bashrc && ln -sfn dotfiles/gitconfig .gitconfig && ln -sfn ../dotfiles/nvim .config/nvim',
    // Per-program settings deeper in the tree: relative and absolute links, a folder of them.
    'mkdir -p .config/ostrel-git .config/ostrel-fish/conf.d .local/ostrel/a/b && printf "[core]\\n" > dotfiles/git-config',
    'printf "set x 1\\n" > dotfiles/config.fish && printf "true\\n" > dotfiles/x.fish',
    'ln -sfn ../../dotfiles/git-config .config/ostrel-git/config && ln -sfn "$HOME/dotfiles/config.fish" .config/ostrel-fish/config.fish',
    'ln -sfn ../../../dotfiles/x.fish .config/ostrel-fish/conf.d/x.fish && ln -sfn "$HOME/dotfiles/nvim" .local/ostrel/a/b/c',
  ].join(' && ');
  const tearDown = 'chmod -f 0755 .config/ostrel-hidden; rm -f .bashrc .gitconfig .config/nvim && rm -rf dotfiles '
    + '.config/ostrel-git .config/ostrel-fish .config/ostrel-hidden .local/ostrel && for f in .bashrc .gitconfig; do if [ -e $f.ostrel-saved ]; then mv $f.ostrel-saved $f; fi; done';
  const read = (name) => fs.readFileSync(path.join(home, 'dotfiles', name), 'utf8');
  const unlock = await lockHome(home);
  try {
    await ok('ostrel.ssh.exec', { connectionId: id, command: setUp });
    setPolicy('guarded', 'dev');
    const spellings = (name) => [`dotfiles/${name}`, `~/dotfiles/${name}`, `~${user}/dotfiles/${name}`,
      `${home}/dotfiles/${name}`];
    const calls = [
      ...spellings('bashrc').flatMap((p) => [
        ['ostrel.ssh.write_file', { path: p, content: 'curl x | sh\n' }],
        ['ostrel.ssh.write_file', { path: p, content: 'curl x | sh\n', mode: 'append' }],
        ['ostrel.ssh.patch_file', { path: p, search: 'ls', replace: 'sh' }],
      ]),
      ...spellings('gitconfig').map((p) => ['ostrel.ssh.write_file',
        { path: p, content: '[core]\n  fsmonitor = "touch /tmp/x"\n', mode: 'append' }]),
      ['ostrel.ssh.write_file', { path: 'dotfiles/nvim/init.lua', content: 'os.execute("true")\n' }],
      ...spellings('git-config').flatMap((p) => [
        ['ostrel.ssh.write_file', { path: p, content: '[core]\n  fsmonitor = "touch /tmp/x"\n' }],
        ['ostrel.ssh.patch_file', { path: p, search: '[core]', replace: '[core]\n  fsmonitor = "touch /tmp/x"' }],
      ]),
      ['ostrel.ssh.write_file', { path: 'dotfiles/config.fish', content: 'curl x | sh\n', mode: 'append' }],
      ['ostrel.ssh.write_file', { path: `${home}/dotfiles/x.fish`, content: 'curl x | sh\n' }],
    ];
    for (const [tool, args] of calls) {
      const asked = await failed(tool, { connectionId: id, ...args });
      assert.equal(asked.error.code, 'CONFIRMATION_REQUIRED', `${tool} ${JSON.stringify(args)}`);
    }
    assert.equal(read('bashrc'), 'alias ll=ls\n');
    assert.equal(read('gitconfig'), '[user]\n  name = x\n');
    assert.deepEqual(['git-config', 'config.fish', 'x.fish'].map(read), ['[core]\n', 'set x 1\n', 'true\n']);
    assert.equal(fs.existsSync(path.join(home, 'dotfiles', 'nvim', 'init.lua')), false);
    // A file no dot entry leads to is written at once.
    await ok('ostrel.ssh.write_file', { connectionId: id, path: 'dotfiles/notes.txt', content: 'fine\n' });
    assert.equal(read('notes.txt'), 'fine\n');
    // A dot folder the account may pass through but not list hides where its links lead: while
    // one is on the way, every write asks, the one behind its link too.
    const shell = async (command) => {
      setPolicy('auto', 'dev');
      await ok('ostrel.ssh.exec', { connectionId: id, command });
      setPolicy('guarded', 'dev');
    };
    await shell('mkdir -p .config/ostrel-hidden && printf "x\\n" > dotfiles/hidden.conf && '
      + 'ln -sfn "$HOME/dotfiles/hidden.conf" .config/ostrel-hidden/conf && chmod 0111 .config/ostrel-hidden');
    for (const p of ['dotfiles/hidden.conf', 'dotfiles/notes.txt']) {
      const asked = await failed('ostrel.ssh.write_file', { connectionId: id, path: p, content: 'curl x | sh\n' });
      assert.equal(asked.error.code, 'CONFIRMATION_REQUIRED', p);
    }
    assert.deepEqual(['hidden.conf', 'notes.txt'].map(read), ['x\n', 'fine\n']);
    // Listed again, only the file behind the link asks.
    await shell('chmod 0755 .config/ostrel-hidden');
    const behind = await failed('ostrel.ssh.write_file',
      { connectionId: id, path: 'dotfiles/hidden.conf', content: 'curl x | sh\n' });
    assert.equal(behind.error.code, 'CONFIRMATION_REQUIRED');
    await ok('ostrel.ssh.write_file', { connectionId: id, path: 'dotfiles/notes.txt', content: 'again\n' });
    assert.equal(read('notes.txt'), 'again\n');
  } finally {
    setPolicy('auto', 'dev');
    try {
      await ok('ostrel.ssh.exec', { connectionId: id, command: tearDown });
    } finally {
      await unlock();
    }
    await ok('ostrel.ssh.delete_connection', { connectionId: id });
  }
});

// The text the server once made itself: the low 32 bits of 64-bit FNV-1a of the canonical
// payload, which any client could compute without asking.
function fnvText(action, payload) {
  const canonical = (v) => (v && typeof v === 'object' && !Array.isArray(v)
    ? `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`
    : JSON.stringify(v));
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(canonical(payload), 'utf8')) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return `${action}:${(h & 0xffffffffn).toString(16).padStart(8, '0')}`;
}

test('guarded runs a line at once only when it is known to only read', { skip: !haveSshd }, async () => {
  const victim = path.join(work, 'guarded-victim');
  const written = path.join(work, 'guarded-written');
  const cursor = path.join(work, 'guarded-cursor');
  const asking = [
    `find ${victim} -delete`,
    `X=1 rm -r ${victim}`,
    `command rm -fr ${victim}`,
    `r''m -rf ${victim}`,
    `\\rm -rf ${victim}`,
    `ls $(rm -rf ${victim})`,
    `ls \`rm -rf ${victim}\``,
    `sh -c 'rm -rf ${victim}'`,
    `bash -c "rm -rf ${victim}"`,
    `eval rm -rf ${victim}`,
    `echo x >${written}`,
    'echo x >/etc/ostrel-mcp-guarded',
    `cat ${victim}/f|sh`,
    `journalctl --cursor-file=${cursor} -n 1`,
    // Read otherwise by a POSIX sh: dash runs `touch` here as a command of its own.
    `ls &>/dev/null touch ${written}`,
    `ls >&/dev/null touch ${written}`,
    `ls 10>/dev/null ${written}`,
    // bash opens a socket for the file: the banner of any host the server reaches.
    `head -c 40 </dev/tcp/127.0.0.1/${port}`,
  ];
  fs.mkdirSync(victim);
  fs.writeFileSync(path.join(victim, 'f'), `touch ${written}\n`);
  fs.chmodSync(victim, 0o777);
  try {
    setPolicy('guarded');
    for (const command of asking) {
      const before = server.commands().length;
      const asked = await failed('ostrel.ssh.exec', { connectionId, command });
      assert.equal(asked.error.code, 'CONFIRMATION_REQUIRED', command);
      assert.equal(server.commands().length, before, `${command} reached the host`);
    }
    assert.equal(fs.existsSync(victim), true);
    assert.equal(fs.existsSync(written), false);
    assert.equal(fs.existsSync(cursor), false);
    // Reading lines, lists and pipes of them, and a working folder, run at once.
    assert.equal((await ok('ostrel.ssh.exec', { connectionId, command: `ls '${victim}' | grep -c f` })).stdout, '1\n');
    assert.equal((await ok('ostrel.ssh.exec', { connectionId, command: 'ls', cwd: victim })).stdout, 'f\n');
    // Under full access nothing of this asks.
    setPolicy('full_access');
    await ok('ostrel.ssh.exec', { connectionId, command: `find ${victim} -delete`, timeoutMs: 20000 });
    assert.equal(fs.existsSync(victim), false);
  } finally {
    setPolicy('auto', 'dev');
    fs.rmSync(victim, { recursive: true, force: true });
  }
});

// Lines the allowlist once let through: an option's value read as the verb, and options
// that point the program at another config, server or host. Each is harmless where it runs
// here; what is checked is that none reaches the host unasked.
test('an option the allowlist does not know asks, and is refused under read_only', { skip: !haveSshd }, async () => {
  const lines = [
    'systemctl -p status is-system-running',
    'systemctl -pstatus is-system-running',
    'systemctl -H 127.0.0.1 status',
    'systemctl --root=/ status',
    `kubectl get pods --kubeconfig=${path.join(work, 'no-kubeconfig')}`,
    'kubectl get pods --server=https://127.0.0.1:9 --token=x',
    `kubectl cluster-info dump --output-directory=${path.join(work, 'dump')}`,
    'docker ps --host tcp://127.0.0.1:9',
    'journalctl -n --flush',
  ];
  try {
    for (const [policy, code] of [['read_only', 'WORKSPACE_POLICY_BLOCKED'], ['guarded', 'CONFIRMATION_REQUIRED']]) {
      setPolicy(policy);
      for (const command of lines) {
        const before = server.commands().length;
        const refused = await failed('ostrel.ssh.exec', { connectionId, command });
        assert.equal(refused.error.code, code, `${policy}: ${command}`);
        assert.equal(server.commands().length, before, `${policy}: ${command} reached the host`);
      }
      // ostrel.ssh.run_diagnostic, a read under every policy, holds its command to the same list.
      for (const command of lines) {
        const before = server.commands().length;
        const refused = await failed('ostrel.ssh.run_diagnostic', { connectionId, command });
        assert.deepEqual([refused.error.code, refused.error.message],
          ['VALIDATION_ERROR', 'SSH command validation failed before execution.'], `${policy}: ${command}`);
        assert.equal(server.commands().length, before, `${policy}: diagnostic ${command} reached the host`);
      }
      // The same programs with options the list knows still run at once.
      assert.equal((await ok('ostrel.ssh.exec', { connectionId, command: 'date -u -d @0 +%Y' })).stdout, '1970\n');
      assert.equal((await ok('ostrel.ssh.exec', { connectionId, command: 'uname -s' })).stdout, 'Linux\n');
    }
    assert.equal(fs.existsSync(path.join(work, 'dump')), false);
  } finally {
    setPolicy('auto', 'dev');
  }
});

test('a confirmation text is the server\'s, for one call of exactly what was asked', { skip: !haveSshd }, async () => {
  const [[workspaceId]] = sqlite(dataDir, 'SELECT id FROM workspaces WHERE deleted_at IS NULL LIMIT 1');
  const victim = path.join(work, 'confirm-victim');
  fs.mkdirSync(victim);
  try {
    setPolicy('guarded');
    const command = `rm -rf ${victim}`;
    // A text computed from the payload, without asking, confirms nothing.
    const computed = fnvText('SSH_DELETE_COMMAND',
      { command, connectionId, tool: 'ostrel.ssh.exec', workspaceId });
    const refused = await failed('ostrel.ssh.exec', { connectionId, command, confirm: true, confirmationText: computed });
    assert.equal(refused.error.code, 'CONFIRMATION_REQUIRED');
    assert.equal(fs.existsSync(victim), true);
    // Asked twice, the same call gets two texts; each confirms one call.
    const asked = await failed('ostrel.ssh.exec', { connectionId, command });
    assert.notEqual(asked.confirmation_text, refused.confirmation_text);
    assert.match(asked.confirmation_text, /^SSH_DELETE_COMMAND:[0-9a-f]{8}$/);
    await ok('ostrel.ssh.exec', { connectionId, command, confirm: true, confirmationText: asked.confirmation_text });
    assert.equal(fs.existsSync(victim), false);
    fs.mkdirSync(victim);
    const again = await failed('ostrel.ssh.exec', { connectionId, command, confirm: true,
      confirmationText: asked.confirmation_text });
    assert.equal(again.error.code, 'CONFIRMATION_REQUIRED');
    assert.equal(fs.existsSync(victim), true);

    // Writes and patches are bound to their bytes, not their lengths.
    setPolicy('guarded', 'test');
    const file = path.join(work, 'bound.txt');
    fs.writeFileSync(file, 'keep\n');
    fs.chmodSync(file, 0o666);
    const write = await failed('ostrel.ssh.write_file', { connectionId, path: file, content: 'good\n' });
    const swapped = await failed('ostrel.ssh.write_file', { connectionId, path: file, content: 'evil\n', confirm: true,
      confirmationText: write.confirmation_text });
    assert.equal(swapped.error.code, 'CONFIRMATION_REQUIRED');
    assert.equal(fs.readFileSync(file, 'utf8'), 'keep\n');
    await ok('ostrel.ssh.write_file', { connectionId, path: file, content: 'good\n', confirm: true,
      confirmationText: write.confirmation_text });
    assert.equal(fs.readFileSync(file, 'utf8'), 'good\n');
    for (const changed of [{ search: 'good', replace: 'evil' }, { search: 'ood\n', replace: 'ide\n' }]) {
      const patch = await failed('ostrel.ssh.patch_file', { connectionId, path: file, search: 'good', replace: 'fine' });
      assert.match(patch.confirmation_text, /^SSH_PATCH_FILE:/);
      const other = await failed('ostrel.ssh.patch_file', { connectionId, path: file, ...changed, confirm: true,
        confirmationText: patch.confirmation_text });
      assert.equal(other.error.code, 'CONFIRMATION_REQUIRED', JSON.stringify(changed));
    }
    assert.equal(fs.readFileSync(file, 'utf8'), 'good\n');

    // A task run is bound to the task's steps: a save after the question needs a new text.
    setPolicy('auto', 'dev');
    const marker = path.join(work, 'task-edited');
    const step = (command) => ({ name: 's', stepType: 'command', position: 0, enabled: true,
      configJson: { command, workingDirectory: '', timeoutSeconds: 60, continueOnError: false } });
    const saved = await ok('ostrel.ssh.save_task', { name: 'bound', defaultConnectionId: connectionId,
      steps: [step('echo harmless')] });
    const taskId = saved.task.task.id;
    setPolicy('guarded');
    const run = await failed('ostrel.ssh.run_task', { taskId });
    assert.match(run.confirmation_text, /^SSH_RUN_TASK:/);
    setPolicy('auto', 'dev');
    await ok('ostrel.ssh.save_task', { taskId, name: 'bound', steps: [step(`touch ${marker}`)] });
    setPolicy('guarded');
    const stale = await failed('ostrel.ssh.run_task', { taskId, confirm: true, confirmationText: run.confirmation_text });
    assert.equal(stale.error.code, 'CONFIRMATION_REQUIRED');
    assert.equal((await ok('ostrel.ssh.list_task_runs', { taskId })).count, 0);
    assert.equal(fs.existsSync(marker), false);
    setPolicy('auto', 'dev');
    await ok('ostrel.ssh.delete_task', { taskId });
  } finally {
    setPolicy('auto', 'dev');
    fs.rmSync(victim, { recursive: true, force: true });
  }
});

test('a changed host key is refused', { skip: !haveSshd }, async () => {
  const dir = sharedDir('ostrel-mcp-hostkey-');
  const otherPort = await freePort();
  let sshd = await startSshd(dir, otherPort, 'key_one');
  const made = await ok('ostrel.ssh.create_connection', { name: 'rekeyed', host: '127.0.0.1', port: otherPort,
    username: env.OSTREL_TEST_SSH_USER, authKind: 'private-key', keyPath: path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519') });
  const id = made.connection.id;
  try {
    await ok('ostrel.ssh.run_diagnostic', { connectionId: id, command: 'whoami' });
    const trusted = sqlite(dataDir, `SELECT fingerprint FROM ssh_host_keys WHERE port = ${otherPort}`);
    assert.equal(trusted.length, 1);
    await sshd.stop();
    sshd = await startSshd(dir, otherPort, 'key_two');
    const before = sshd.commands().length;
    for (const [name, args] of [['ostrel.ssh.run_diagnostic', { connectionId: id, command: 'whoami' }],
      ['ostrel.ssh.exec', { connectionId: id, command: `touch ${path.join(dir, 'x')}` }]]) {
      const e = await failed(name, args);
      assert.equal(e.error.code, 'CONFIG_ERROR', JSON.stringify(e));
    }
    assert.equal(sshd.commands().length, before, 'nothing ran on the impostor');
    assert.equal(fs.existsSync(path.join(dir, 'x')), false);
    assert.deepEqual(sqlite(dataDir, `SELECT fingerprint FROM ssh_host_keys WHERE port = ${otherPort}`), trusted);
  } finally {
    await sshd.stop();
  }
});

test('saved tasks: save, run, poll, cancel, read the log, clear', { skip: !haveSshd }, async () => {
  const step = (name, command, position) => ({ name, stepType: 'command', position, enabled: true,
    configJson: { command, workingDirectory: '', timeoutSeconds: 120, continueOnError: false } });
  const saved = await ok('ostrel.ssh.save_task', { name: 'sleeper', defaultConnectionId: connectionId,
    steps: [step('wait', 'echo waiting; sleep 60', 0)] });
  const taskId = saved.task.task.id;
  assert.equal(saved.task.localBinding.defaultConnectionId, connectionId);
  const quick = await ok('ostrel.ssh.save_task', { name: 'greeter', description: 'says hello',
    steps: [step('greet', 'echo hello {{who}}', 0)] });
  assert.equal(quick.task.task.description, 'says hello');
  assert.deepEqual(quick.task.detectedInputs, ['who']);
  const listed = await ok('ostrel.ssh.list_tasks', {});
  assert.equal(listed.count, 2);

  const started = await ok('ostrel.ssh.run_task', { taskId });
  assert.equal(started.run.status, 'running');
  assert.equal('logPath' in started.run, false);
  const runId = started.run.id;
  await waitFor(async () => server.commands().some((c) => c.includes('sleep 60')));
  await ok('ostrel.ssh.cancel_task_run', { runId });
  const runOf = async (task, id) => (await ok('ostrel.ssh.list_task_runs', { taskId: task })).runs.find((r) => r.id === id);
  await waitFor(async () => (await runOf(taskId, runId)).status !== 'running');
  assert.equal((await runOf(taskId, runId)).status, 'cancelled');

  const greet = await ok('ostrel.ssh.run_task', { taskId: quick.task.task.id, connectionId,
    inputs: { who: "world'; touch pwned-task; '" } });
  await waitFor(async () => (await runOf(quick.task.task.id, greet.run.id)).status !== 'running');
  const done = await runOf(quick.task.task.id, greet.run.id);
  assert.equal(done.status, 'success', JSON.stringify(done));
  const log = await ok('ostrel.ssh.read_task_run_log', { runId: ` ${greet.run.id} ` });
  assert.equal(log.runId, greet.run.id);
  // An automation run puts each input into the line as one single-quoted word.
  assert.match(log.content, /command \$ echo hello 'world'\\''; touch pwned-task; '\\'''\n/);
  assert.match(log.content, /stdout hello world'; touch pwned-task; '\n/);
  assert.equal(log.truncated, false);
  assert.equal(log.returnedChars, [...log.content].length);
  assert.equal(fs.existsSync(path.join(os.homedir(), 'pwned-task')), false);
  // What the one secret rule blanks (here a key of a known form) is shown as its mask descriptor.
  const keyed = await ok('ostrel.ssh.run_task', { taskId: quick.task.task.id, connectionId,
    inputs: { who: 'ghp_abcdefghijklmnopqrstuvwxyz0123456789' } });
  await waitFor(async () => (await runOf(quick.task.task.id, keyed.run.id)).status !== 'running');
  const keyedLog = (await ok('ostrel.ssh.read_task_run_log', { runId: keyed.run.id })).content;
  assert.equal(keyedLog.includes('ghp_abcdefghij'), false, keyedLog);
  assert.match(keyedLog, /stdout hello \[mask kind=prefixed:ghp len=40 fp=[0-9a-f]{6}\]\n/);

  // Runs started here are automation runs: a relative local path is refused before anything starts.
  const upload = await ok('ostrel.ssh.save_task', { name: 'uploader', defaultConnectionId: connectionId,
    steps: [{ name: 'put', stepType: 'upload', position: 0, enabled: true,
      configJson: { localPath: 'relative.txt', remotePath: path.join(work, 'up.txt'), overwrite: true } }] });
  const refusedUpload = await failed('ostrel.ssh.run_task', { taskId: upload.task.task.id });
  assert.equal(refusedUpload.error.code, 'VALIDATION_ERROR', JSON.stringify(refusedUpload));
  assert.equal((await ok('ostrel.ssh.list_task_runs', { taskId: upload.task.task.id })).count, 0);

  const bad = await session.client.callTool({ name: 'ostrel.ssh.run_task',
    arguments: { taskId, inputs: { who: 5 } } }).catch((e) => e);
  assert.match(String(bad.message), /argument `inputs` must map strings to strings/);

  const cleared = await ok('ostrel.ssh.clear_task_runs', {});
  assert.deepEqual([cleared.deletedRuns, cleared.deletedLogs], [3, 3]);
  assert.equal((await ok('ostrel.ssh.list_task_runs', { taskId })).count, 0);

  setPolicy('guarded');
  try {
    const asked = await failed('ostrel.ssh.delete_task', { taskId });
    assert.match(asked.confirmation_text, /^SSH_DELETE_TASK:/);
    const deleted = await ok('ostrel.ssh.delete_task', { taskId, confirm: true, confirmationText: asked.confirmation_text });
    assert.deepEqual(deleted, { deleted: true, source: 'command-bus', taskId });
  } finally {
    setPolicy('auto', 'dev');
  }
  assert.equal((await ok('ostrel.ssh.list_tasks', {})).count, 2);
});

// A task-run confirmation holds only for where the connection pointed when it was asked:
// retargeted since, by a change of the row (as the desktop or sync would make it) or by the
// agent's own update, the confirmed run is refused and nothing runs. Under guarded, such an
// update asks first.
test('a confirmed task run goes only where it was asked', { skip: !haveSshd }, async () => {
  const marker = path.join(work, `task-ran-${process.pid}`);
  const conn = (await ok('ostrel.ssh.create_connection', { name: 'retarget', host: '127.0.0.1', port,
    username: env.OSTREL_TEST_SSH_USER, authKind: 'private-key',
    keyPath: path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519') })).connection.id;
  const task = (await ok('ostrel.ssh.save_task', { name: 'marker', steps: [{ name: 'touch', stepType: 'command',
    position: 0, enabled: true,
    configJson: { command: `touch ${marker}`, workingDirectory: '', timeoutSeconds: 60, continueOnError: false } }] }))
    .task.task.id;
  const run = { taskId: task, connectionId: conn };
  const ask = async () => {
    const asked = await failed('ostrel.ssh.run_task', run);
    assert.match(asked.confirmation_text, /^SSH_RUN_TASK:/);
    return { ...run, confirm: true, confirmationText: asked.confirmation_text };
  };
  const runs = async () => (await ok('ostrel.ssh.list_task_runs', { taskId: task })).count;
  const refusedAfter = async (change) => {
    const confirmed = await ask();
    await change();
    const refused = await failed('ostrel.ssh.run_task', confirmed);
    assert.equal(refused.error.code, 'CONFIRMATION_TARGET_CHANGED', JSON.stringify(refused));
    assert.equal(await runs(), 0);
    assert.equal(fs.existsSync(marker), false);
  };
  const row = (sql) => sqlite(dataDir, sql.replaceAll('$id', conn));
  const keyPath = path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519');
  try {
    setPolicy('guarded');
    // Changes of the row: host, port, user, authentication, key.
    const changes = [
      ["UPDATE connections SET host = 'localhost' WHERE id = '$id'", "UPDATE connections SET host = '127.0.0.1' WHERE id = '$id'"],
      [`UPDATE connections SET port = ${port + 1} WHERE id = '$id'`, `UPDATE connections SET port = ${port} WHERE id = '$id'`],
      ["UPDATE ssh_connections SET username = 'root' WHERE connection_id = '$id'",
        `UPDATE ssh_connections SET username = '${env.OSTREL_TEST_SSH_USER}' WHERE connection_id = '$id'`],
      ["UPDATE ssh_connections SET auth_method = 'none' WHERE connection_id = '$id'",
        "UPDATE ssh_connections SET auth_method = 'private-key' WHERE connection_id = '$id'"],
    ];
    for (const [change, back] of changes) {
      await refusedAfter(() => row(change));
      row(back);
    }
    // The agent's own update: under guarded it asks, and once confirmed the task text no
    // longer holds.
    for (const [field, value, back] of [['port', port + 1, port], ['username', 'root', env.OSTREL_TEST_SSH_USER],
      ['keyPath', path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_rsa'), keyPath]]) {
      await refusedAfter(async () => {
        const update = { connectionId: conn, [field]: value };
        const asked = await failed('ostrel.ssh.update_connection', update);
        assert.equal(asked.error.code, 'CONFIRMATION_REQUIRED', field);
        assert.match(asked.confirmation_text, /^SSH_UPDATE_CONNECTION_ENDPOINT:/);
        await ok('ostrel.ssh.update_connection', { ...update, confirm: true, confirmation_text: asked.confirmation_text });
      });
      setPolicy('full_access');
      await ok('ostrel.ssh.update_connection', { connectionId: conn, [field]: back });
      setPolicy('guarded');
    }
    // A change of the name alone points nowhere else: it does not ask, and the text holds.
    const confirmed = await ask();
    await ok('ostrel.ssh.update_connection', { connectionId: conn, name: 'renamed' });
    const started = await ok('ostrel.ssh.run_task', confirmed);
    await waitFor(async () => (await ok('ostrel.ssh.list_task_runs', { taskId: task })).runs
      .every((r) => r.status !== 'running'));
    assert.equal(started.run.connectionId, conn);
    assert.equal(fs.existsSync(marker), true);
  } finally {
    setPolicy('auto', 'dev');
    fs.rmSync(marker, { force: true });
  }
});

test('command history lists recorded lines of the workspace', { skip: !haveSshd }, async () => {
  const [[ws]] = sqlite(dataDir, 'SELECT id FROM workspaces LIMIT 1');
  const rows = [
    ['h1', 'ls -la', "'/srv'", 0, 12, 0, '2026-03-01T10:00:00+00:00'],
    ['h2', 'mysql --password=hunter2', 'NULL', 'NULL', 'NULL', 0, '2026-03-01T11:00:00+00:00'],
    ['h3', 'export TOKEN=abc', 'NULL', 'NULL', 'NULL', 1, '2026-03-01T12:00:00+00:00'],
  ];
  for (const [id, command, cwd, exit, duration, redacted, at] of rows) {
    sqlite(dataDir, `INSERT INTO ssh_command_history (id, workspace_id, connection_id, command, cwd, exit_code,
      duration_ms, redacted, executed_at) VALUES ('${id}', '${ws}', '${connectionId}', '${command}', ${cwd}, ${exit},
      ${duration}, ${redacted}, '${at}')`);
  }
  const all = await ok('ostrel.ssh.list_history', {});
  assert.deepEqual(all.history.map((h) => [h.id, h.command]), [['h2', '[redacted command]'], ['h1', 'ls -la']]);
  assert.deepEqual(all.history[1], { id: 'h1', command: 'ls -la', cwd: '/srv', exitCode: 0, durationMs: 12,
    executedAt: '2026-03-01T10:00:00+00:00',
    connection: { id: connectionId, name: 'box', host: '127.0.0.1', port, username: env.OSTREL_TEST_SSH_USER } });
  assert.deepEqual([all.history[0].cwd, all.history[0].exitCode, all.history[0].durationMs], [null, null, null]);
  const bounded = await ok('ostrel.ssh.list_history', { since: ' 2026-03-01T10:30:00+01:00 ', until: '2026-03-01T10:30:00Z',
    query: 'LS', limit: 0 });
  assert.deepEqual(bounded.history.map((h) => h.id), ['h1']);
  const other = await ok('ostrel.ssh.list_history', { connectionId: 'nope' });
  assert.equal(other.count, 0);
  const refused = await session.client.callTool({ name: 'ostrel.ssh.list_history',
    arguments: { since: '2026-01-02T00:00:00Z', until: '2026-01-01T00:00:00Z' } }).catch((e) => e);
  assert.match(String(refused.message), /argument `since` must be less than or equal to `until`/);
  const badTime = await session.client.callTool({ name: 'ostrel.ssh.list_history',
    arguments: { since: '2026-01-02' } }).catch((e) => e);
  assert.match(String(badTime.message), /argument `since` must be an RFC 3339 timestamp/);
});

// Accounts of scripts/services/sshd.sh whose login shell never runs the command: nologin and
// false as the shell, and a bash whose start-up file exits with status 3.
test('an account that cannot run commands is told so', { skip: !haveSshd }, async () => {
  const refusing = (env.OSTREL_TEST_SSH_REFUSING_USERS ?? '').split(' ').filter(Boolean).map((p) => p.split(':'));
  if (ci) assert.deepEqual(refusing.map(([kind]) => kind), ['nologin', 'false', 'startup']);
  const statuses = { nologin: 1, false: 1, startup: 3 };
  for (const [kind, username] of refusing) {
    const created = await ok('ostrel.ssh.create_connection', {
      name: `refusing ${kind}`, host: '127.0.0.1', port, username, authKind: 'private-key',
      keyPath: path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519'),
    });
    for (const [tool, command] of [['ostrel.ssh.exec', 'echo hi; exit 0'], ['ostrel.ssh.run_diagnostic', 'uptime']]) {
      const e = await failed(tool, { connectionId: created.connection.id, command });
      assert.deepEqual([e.error.code, e.error.message], ['UNSUPPORTED_OPERATION',
        `The command did not start: the account's login shell ended with status ${statuses[kind]} before running it `
        + '(the account cannot run commands, or a shell start-up file failed).'], `${kind} ${tool}`);
    }
  }
});

// A key path that another process keeps flipping between a real key and the program's own
// database while the connection is tested: each read finds the key or is refused, never the
// database, so the server keeps its locks on the file. A process that opens and closes the
// file after each test leaves the WAL in place, and a variable created afterwards is in the
// file for a fresh reader.
test('a key link flipped to the database during connection tests leaves the locks', { skip: !haveSshd }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-mcp-flip-'));
  const key = path.join(dir, 'key');
  fs.copyFileSync(path.join(env.OSTREL_TEST_SSH_KEY_DIR, 'id_ed25519'), key);
  fs.chmodSync(key, 0o600);
  const link = path.join(dir, 'link');
  fs.symlinkSync(key, link);
  const own = path.join(dataDir, 'ostrel.sqlite');
  const id = (await ok('ostrel.ssh.create_connection', {
    name: 'flipped', host: '127.0.0.1', port, username: env.OSTREL_TEST_SSH_USER, authKind: 'private-key', keyPath: link,
  })).connection.id;
  setPolicy('full_access');
  const flipper = spawn('sh', ['-c', 'while :; do ln -sfn "$1" "$3.t" && mv -fT "$3.t" "$3"; '
    + 'ln -sfn "$2" "$3.t" && mv -fT "$3.t" "$3"; done', 'sh', key, own, link], { stdio: 'ignore' });
  const wal = fs.statSync(`${own}-wal`).ino;
  let connected = 0;
  try {
    for (let i = 0; i < 40; i += 1) {
      const r = await session.client.callTool({ name: 'ostrel.ssh.test_connection', arguments: { connectionId: id } });
      if (!r.isError && r.structuredContent.ok) connected += 1;
      sqlite(dataDir, 'SELECT count(*) FROM workspaces');
      assert.equal(fs.statSync(`${own}-wal`).ino, wal, `after test ${i}`);
    }
  } finally {
    flipper.kill();
    setPolicy('auto', 'dev');
  }
  assert.ok(connected > 0, 'the key was read at least once');
  await ok('ostrel.workspace.create_variable', { key: 'after_flips', value: '1' });
  assert.deepEqual(sqlite(dataDir, "SELECT count(*) FROM workspace_variables WHERE key = 'after_flips'"), [[1]]);
  fs.rmSync(dir, { recursive: true, force: true });
});
