// The workspace-variable tools and the connection update and delete tools through the MCP
// SDK client on a database file: secrets masked in every result and kept when their mask
// comes back, guarded deletes, and a PostgreSQL connection whose keychain credential
// (read with secret-tool) survives its updates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { policySession, sqlite } from './sdk_support.mjs';

const env = process.env;
const CANARY = 'Canary-Var-5531';

const storedValues = (dataDir) => Object.fromEntries(
  sqlite(dataDir, 'SELECT key, value FROM workspace_variables WHERE deleted_at IS NULL'));

test('variables: masked reads, masks sent back keep the secret, replace and guarded delete', async () => {
  const s = await policySession('guarded');
  try {
    const secret = (await s.ok('ostrel.workspace.create_variable',
      { key: ' deployKey ', value: CANARY, isSecret: true, description: 'the key' })).variable;
    assert.equal(secret.key, 'deployKey');
    assert.match(secret.value, /^\[mask /);
    const token = (await s.ok('ostrel.workspace.create_variable', { key: 'api_token', value: `t-${CANARY}` })).variable;
    assert.match(token.value, /^\[mask /, 'a sensitive key is masked without the secret flag');
    // sortOrder is a position: one past the end is the end.
    const plain = (await s.ok('ostrel.workspace.create_variable', { key: 'baseUrl', value: '', sortOrder: 5 })).variable;
    assert.deepEqual([plain.value, plain.isEnabled, plain.description, plain.sortOrder], ['', true, null, 2]);

    const listed = await s.ok('ostrel.workspace.list_variables', {});
    assert.equal(listed.count, 3);
    // Update with the mask it was shown: the stored value stays; the description is cleared.
    const same = (await s.ok('ostrel.workspace.update_variable',
      { variableId: secret.id, key: 'deployKey', value: secret.value, description: null })).variable;
    assert.deepEqual([same.description, same.isSecret, same.revision], [null, true, secret.revision + 1]);
    assert.equal(storedValues(s.dataDir).deployKey, CANARY);
    // The whole set sent back as listed (an edit of the plain value only) keeps both secrets.
    const items = listed.variables.map(({ id, key, value }) => ({ id, key, value: key === 'baseUrl' ? 'http://x' : value }));
    const replaced = await s.ok('ostrel.workspace.replace_variables', { variables: items });
    assert.equal(replaced.count, 3);
    assert.deepEqual(storedValues(s.dataDir), { deployKey: CANARY, api_token: `t-${CANARY}`, baseUrl: 'http://x' });
    // A new value replaces the secret.
    await s.ok('ostrel.workspace.update_variable', { variableId: secret.id, key: 'deployKey', value: 'rotated' });
    assert.equal(storedValues(s.dataDir).deployKey, 'rotated');

    const refused = [
      ['ostrel.workspace.create_variable', { value: 'x' }, 'argument `key` must be a non-empty string'],
      ['ostrel.workspace.create_variable', { key: 'k' }, 'argument `value` must be a string'],
      ['ostrel.workspace.create_variable', { key: 'k', value: 'v', sortOrder: 1.5 }, 'argument `sortOrder` must be an integer'],
      ['ostrel.workspace.create_variable', { key: 'k', value: 'v', sortOrder: '3' }, 'argument `sortOrder` must be an integer'],
      ['ostrel.workspace.create_variable', { key: 'k', value: 'v', isSecret: 'yes' }, 'argument `isSecret` must be a boolean'],
      ['ostrel.workspace.create_variable', { id: 'x', key: 'k', value: 'v' }, 'unexpected tool argument `id`'],
      ['ostrel.workspace.update_variable', { variableId: plain.id }, 'argument `key` must be a non-empty string'],
      ['ostrel.workspace.replace_variables', { variables: {} },
        'argument `variables` must be an array of workspace variable objects'],
      ['ostrel.workspace.replace_variables', { variables: [1] }, 'argument `variables` contains an invalid workspace variable'],
      ['ostrel.workspace.replace_variables', { variables: [{ id: '  ', key: 'k', value: 'v' }] },
        'argument `variables[].id` must be a non-empty string when provided'],
    ];
    for (const [name, args, message] of refused) {
      await assert.rejects(s.call(name, args), (e) => e.message.includes(message), `${name} ${JSON.stringify(args)}`);
    }
    const missing = await s.failed('ostrel.workspace.update_variable', { variableId: 'nope', key: 'k', value: 'v' });
    assert.equal(missing.error.code, 'WORKSPACE_VARIABLE_NOT_FOUND');

    // Guarded delete: the first call asks, the confirmed repeat deletes.
    const asked = await s.failed('ostrel.workspace.delete_variable', { variableId: ` ${token.id} ` });
    assert.match(asked.confirmation_text, /^WORKSPACE_DELETE_VARIABLE:[0-9a-f]{8}$/);
    assert.equal(Object.keys(storedValues(s.dataDir)).length, 3);
    const deleted = await s.ok('ostrel.workspace.delete_variable',
      { variableId: token.id, confirm: true, confirmationText: asked.confirmation_text });
    assert.deepEqual(deleted, { deleted: true, remainingCount: 2, source: 'command-bus', variableId: token.id });
    sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = 'read_only'`);
    assert.equal((await s.ok('ostrel.workspace.list_variables', {})).count, 2);
    assert.equal((await s.failed('ostrel.workspace.create_variable', { key: 'k', value: 'v' })).error.code,
      'WORKSPACE_POLICY_BLOCKED');
    for (const text of s.texts) assert.ok(!text.includes(CANARY), text);
  } finally {
    await s.close();
  }
});

test('variables: sortOrder is the position in the list, and each created variable has a stored place of its own', async () => {
  const s = await policySession('full_access');
  try {
    const keys = async () => (await s.ok('ostrel.workspace.list_variables', {})).variables.map((v) => `${v.key}@${v.sortOrder}`);
    const made = {};
    for (const key of ['a', 'b', 'c', 'd']) made[key] = (await s.ok('ostrel.workspace.create_variable', { key, value: key })).variable;
    assert.deepEqual(Object.values(made).map((v) => v.sortOrder), [0, 1, 2, 3]);
    const stored = () => sqlite(s.dataDir, 'SELECT key, sort_order FROM workspace_variables WHERE deleted_at IS NULL ORDER BY sort_order');
    const orders = stored().map(([, order]) => order);
    assert.equal(new Set(orders).size, orders.length, `created variables share a stored order: ${orders}`);

    const x = (await s.ok('ostrel.workspace.create_variable', { key: 'x', value: 'x', sortOrder: 1 })).variable;
    assert.equal(x.sortOrder, 1);
    assert.deepEqual(await keys(), ['a@0', 'x@1', 'b@2', 'c@3', 'd@4']);
    // Moving d to the front and c to the fourth place rewrites those two rows only.
    const before = Object.fromEntries(stored());
    assert.equal((await s.ok('ostrel.workspace.update_variable', { variableId: made.d.id, key: 'd', value: 'd', sortOrder: 0 })).variable.sortOrder, 0);
    await s.ok('ostrel.workspace.update_variable', { variableId: made.c.id, key: 'c', value: 'c', sortOrder: 3 });
    assert.deepEqual(await keys(), ['d@0', 'a@1', 'x@2', 'c@3', 'b@4']);
    const after = Object.fromEntries(stored());
    assert.deepEqual(['a', 'b', 'x'].map((k) => after[k]), ['a', 'b', 'x'].map((k) => before[k]));
    // Its own position, or none, leaves the row where it is: no new revision.
    for (const args of [{ sortOrder: 3 }, {}]) {
      const same = (await s.ok('ostrel.workspace.update_variable', { variableId: made.c.id, key: 'c', value: 'c', ...args })).variable;
      assert.deepEqual([same.sortOrder, same.revision], [3, 2], JSON.stringify(args));
    }
  } finally {
    await s.close();
  }
});

function keychain(ref) {
  return execFileSync('secret-tool', ['lookup', 'service', 'ostrel', 'account', ref], { encoding: 'utf8' });
}

test('connections: updates keep the stored credential, endpoint moves and deletes ask first', async (t) => {
  const e = (n) => env[`OSTREL_TEST_PG_${n}`];
  if (!e('HOST') || !e('PLAIN_PORT') || !env.OSTREL_TEST_KEYRING) {
    assert.notEqual(env.CI, 'true', 'PostgreSQL and the keyring must run under CI (scripts/with-services.sh)');
    t.skip('no PostgreSQL or keyring');
    return;
  }
  const pg = { host: e('HOST'), port: Number(e('PLAIN_PORT')), user: e('USER'), password: e('PASSWORD'), db: e('DB') };
  const s = await policySession('guarded');
  try {
    const created = await s.ok('ostrel.db.create_connection', { name: 'pg', driver: 'postgres', host: pg.host,
      port: pg.port, database: pg.db, username: pg.user, sslMode: 'disable', password: pg.password });
    const id = created.connection.id;
    const row = () => sqlite(s.dataDir, `SELECT c.name, d.read_only, c.credential_ref, c.deleted_at FROM connections c ` +
      `JOIN database_connections d ON d.connection_id = c.id WHERE c.id = '${id}'`)[0];
    const [, , ref] = row();
    assert.ok(ref);
    assert.equal(keychain(ref), pg.password);

    const updated = await s.ok('ostrel.db.update_connection', { connectionId: ` ${id} `, name: 'pg2', readOnly: true });
    assert.deepEqual(updated, { connectionId: id, source: 'command-bus', workspaceId: s.workspaceId });
    assert.deepEqual(row().slice(0, 3), ['pg2', 1, ref]);
    assert.equal(keychain(ref), pg.password, 'the credential survives the update');
    assert.equal((await s.ok('ostrel.db.test_connection', { connectionId: id })).ok, true);

    // Moving the credential to another endpoint asks first, under every policy.
    sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = 'full_access'`);
    const moved = await s.failed('ostrel.db.update_connection', { connectionId: id, host: 'elsewhere.invalid' });
    assert.match(moved.confirmation_text, /^DB_UPDATE_CONNECTION_ENDPOINT:[0-9a-f]{8}$/);
    assert.equal(sqlite(s.dataDir, `SELECT host FROM connections WHERE id = '${id}'`)[0][0], pg.host);

    for (const args of [{}, { connectionId: '  ' }, { connectionId: id, port: 70000 }, { connectionId: id, readOnly: 'yes' }]) {
      await assert.rejects(s.call('ostrel.db.update_connection', args), /Invalid connection fields\./, JSON.stringify(args));
    }
    const ssh = (await s.ok('ostrel.ssh.create_connection',
      { name: 'box', host: '127.0.0.1', port: 2222, username: 'u', authKind: 'none' })).connection;
    await assert.rejects(s.call('ostrel.ssh.update_connection', { connectionId: ssh.id, port: null }),
      /Invalid connection fields\./);
    await s.ok('ostrel.ssh.update_connection', { connectionId: ssh.id, keyPath: null, name: 'box2' });
    assert.equal((await s.failed('ostrel.ssh.update_connection', { connectionId: 'nope' })).error.code,
      'CONNECTION_NOT_FOUND');

    // Guarded deletes are bound to the revision; the SSH tool answers at once under full access.
    sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = 'guarded'`);
    await assert.rejects(s.call('ostrel.db.delete_connection', { connectionId: id, confirmationText: 'x' }),
      /unexpected tool argument `confirmationText`/);
    const asked = await s.failed('ostrel.db.delete_connection', { connectionId: id });
    assert.match(asked.confirmation_text, /^DB_DELETE_CONNECTION:[0-9a-f]{8}$/);
    await s.ok('ostrel.db.update_connection', { connectionId: id, name: 'pg3' });
    const stale = await s.failed('ostrel.db.delete_connection',
      { connectionId: id, confirm: true, confirmation_text: asked.confirmation_text });
    assert.notEqual(stale.confirmation_text, asked.confirmation_text);
    assert.equal(row()[3], null);
    const deleted = await s.ok('ostrel.db.delete_connection',
      { connectionId: id, confirm: true, confirmation_text: stale.confirmation_text });
    assert.equal(deleted.deleted, true);
    assert.notEqual(row()[3], null);
    assert.equal((await s.failed('ostrel.db.delete_connection', { connectionId: id })).error.code, 'CONNECTION_NOT_FOUND');
    sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = 'full_access'`);
    assert.equal((await s.ok('ostrel.ssh.delete_connection', { connectionId: ssh.id, confirm: false })).deleted, true);
    for (const text of s.texts) assert.ok(!text.includes(pg.password), text);
  } finally {
    await s.close();
  }
});
