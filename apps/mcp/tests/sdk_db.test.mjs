// The database tools through the MCP SDK client: SQLite files of 3 and 750 tables, the
// loopback PostgreSQL and MariaDB servers (checked with psql and mysql), statements that
// try to write through the read-only rules, exports read back by python3 and re-run, the
// guarded confirmation repeat and the masked query history on a database file, Ostrel's own
// files kept out of SQLite connections and statements, and guarded confirmations decided by
// what a statement does on PostgreSQL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ALL_TOOLS, Ajv, checkStructured, connect, policySession, runWriter, sqlite, tempDataDir } from './sdk_support.mjs';

const DB_TOOLS = ['ostrel.db.export_table', 'ostrel.db.create_connection', 'ostrel.db.list_connections',
  'ostrel.db.list_tables', 'ostrel.db.describe_table', 'ostrel.db.query_readonly', 'ostrel.db.execute',
  'ostrel.db.explain', 'ostrel.db.test_connection'];

function lite(file, sql) {
  return execFileSync('sqlite3', [file, sql], { encoding: 'utf8' }).trim();
}

function python(code, file) {
  return JSON.parse(execFileSync('python3', ['-c', code, file], { encoding: 'utf8' }));
}

// The server of OSTREL_TEST_{PG,MYSQL}_*; under CI=true a missing one fails the test.
function server(prefix, t) {
  const e = (n) => process.env[`OSTREL_TEST_${prefix}_${n}`];
  if (!e('HOST') || !e('PLAIN_PORT') || !e('USER') || !e('PASSWORD') || !e('DB')) {
    assert.notEqual(process.env.CI, 'true', `the ${prefix} test server is missing (with-services.sh)`);
    t.skip(`no ${prefix} test server`);
    return null;
  }
  return { host: e('HOST'), port: Number(e('PLAIN_PORT')), user: e('USER'), password: e('PASSWORD'), db: e('DB') };
}

// The server, for a test that also stores a connection's password in the keyring.
function serverWithKeyring(prefix, t) {
  const s = server(prefix, t);
  if (!s) return null;
  if (!process.env.OSTREL_TEST_KEYRING) {
    assert.notEqual(process.env.CI, 'true', 'the keyring must run under CI (scripts/with-services.sh)');
    t.skip('no keyring');
    return null;
  }
  return s;
}

// Rows through the server's own client, one array of texts per row.
function serverRows(driver, s, sql) {
  const out = driver === 'postgres'
    ? execFileSync('psql', ['-h', s.host, '-p', String(s.port), '-U', s.user, '-d', s.db, '-At', '-F', '|', '-c', sql],
      { encoding: 'utf8', env: { ...process.env, PGPASSWORD: s.password } })
    : execFileSync('mysql', ['-h', s.host, '-P', String(s.port), '-u', s.user, `-p${s.password}`, s.db, '-N', '-B',
      '-e', sql], { encoding: 'utf8' });
  return out.trim() === '' ? [] : out.trim().split('\n').map((l) => l.split(driver === 'postgres' ? '|' : '\t'));
}

function errorOf(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  return JSON.parse(result.content[0].text);
}

async function tools(client) {
  const { tools: list } = await client.listTools();
  return Object.fromEntries(list.map((t) => [t.name, t]));
}

test('SQLite files: listing, reading, executing and exports read back', async () => {
  const dataDir = tempDataDir();
  const userDir = tempDataDir();
  const small = path.join(userDir, 'small.sqlite');
  const big = path.join(userDir, 'big.sqlite');
  lite(small, "CREATE TABLE a (id INTEGER PRIMARY KEY, name TEXT, note TEXT); CREATE TABLE b (x INT); " +
    "CREATE TABLE c (y INT); INSERT INTO a VALUES (1, 'one', 'x,\"y\"'), (2, 'two', NULL), (3, 'three', 'ü');");
  lite(big, Array.from({ length: 750 }, (_, i) => `CREATE TABLE t${String(i).padStart(3, '0')} (v INT);`).join(''));
  const { client } = await connect({ OSTREL_MCP_STORAGE_MODE: 'ephemeral', OSTREL_DATA_DIR: dataDir });
  try {
    const byName = await tools(client);
    const served = Object.keys(byName);
    assert.deepEqual(served.filter((n) => n.startsWith('ostrel.db.')),
      [...DB_TOOLS, 'ostrel.db.update_connection', 'ostrel.db.delete_connection', 'ostrel.db.list_history']);
    assert.deepEqual(served, ALL_TOOLS);
    const ajv = new Ajv({ strict: true, allErrors: true });
    const call = async (name, args) => {
      const r = await client.callTool({ name, arguments: args });
      if (!r.isError) checkStructured(ajv, byName[name], r);
      return r;
    };

    const ids = {};
    for (const [name, file] of [['small', small], ['big', big]]) {
      const r = await call('ostrel.db.create_connection', { name, driver: 'sqlite', sqlitePath: file });
      assert.equal(r.structuredContent.credentialSource, 'none');
      assert.equal(r.structuredContent.credentialStored, false);
      ids[name] = r.structuredContent.connection.id;
    }
    const listed = await call('ostrel.db.list_connections', {});
    assert.equal(listed.structuredContent.count, 2);
    assert.ok(!listed.content[0].text.includes('.sqlite'), 'no file path in the summaries');

    const many = await call('ostrel.db.list_tables', { connectionId: ids.big });
    assert.deepEqual([many.structuredContent.count, many.structuredContent.totalTables,
      many.structuredContent.truncated], [200, 750, true]);
    const three = await call('ostrel.db.list_tables', { connectionId: ids.small, limit: 3 });
    assert.deepEqual(three.structuredContent.tables.map((t) => [t.name, t.columnCount]), [['a', 3], ['b', 1], ['c', 1]]);
    assert.equal(three.structuredContent.truncated, false);

    const described = await call('ostrel.db.describe_table', { connectionId: ids.small, tableName: 'a' });
    assert.equal(described.structuredContent.table.columnCount, 3);
    assert.equal(described.structuredContent.table.columns[0].primaryKey, true);

    const read = await call('ostrel.db.query_readonly', { connectionId: ids.small, sql: 'SELECT id, note FROM a ORDER BY id' });
    assert.deepEqual(read.structuredContent.rows, [['1', 'x,"y"'], ['2', null], ['3', 'ü']]);
    const explained = await call('ostrel.db.explain', { connectionId: ids.small, sql: 'SELECT * FROM a;' });
    assert.equal(explained.structuredContent.sql, 'EXPLAIN SELECT * FROM a');

    // The row budget: 40 rows of 1000 characters are cut near 20480 bytes.
    const wide = await call('ostrel.db.query_readonly',
      { connectionId: ids.big, sql: "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) SELECT printf('%.1000c', 'x') FROM n" });
    assert.equal(wide.structuredContent.truncated, true);
    assert.ok(JSON.stringify(wide.structuredContent.rows).length <= 20480);
    assert.ok(wide.structuredContent.rowCount >= 19 && wide.structuredContent.rowCount < 40);

    const inserted = await call('ostrel.db.execute', { connectionId: ids.small, sql: "INSERT INTO b VALUES (7)" });
    assert.equal(inserted.structuredContent.affectedRows, 1);
    assert.equal(lite(small, 'SELECT x FROM b'), '7');
    const tested = await call('ostrel.db.test_connection', { connectionId: ids.small });
    assert.equal(tested.structuredContent.ok, true);

    // Exports: CSV and JSON read back by python3; SQL re-run by sqlite3 into a new file.
    const csv = await call('ostrel.db.export_table',
      { connectionId: ids.small, tableName: 'a', content: 'data', format: 'csv', limit: 10 });
    assert.equal(path.dirname(csv.structuredContent.path), path.join(dataDir, 'exports'));
    assert.equal(csv.structuredContent.bytesWritten, fs.statSync(csv.structuredContent.path).size);
    assert.deepEqual(python('import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline="")))))',
      csv.structuredContent.path), [['id', 'name', 'note'], ['1', 'one', 'x,"y"'], ['2', 'two', ''], ['3', 'three', 'ü']]);
    const json = await call('ostrel.db.export_table', {
      connectionId: ids.small, tableName: 'a', content: 'data', format: 'json', limit: 2,
      filters: [{ column: 'id', op: 'in', values: [1, '2', 3.0] }], columns: [' id ', 'note'],
    });
    assert.equal(json.isError, false, JSON.stringify(json));
    assert.deepEqual(python('import json,sys; print(json.dumps(json.load(open(sys.argv[1]))))', json.structuredContent.path),
      [{ id: 1, note: 'x,"y"' }, { id: 2, note: null }]);
    const asked = await call('ostrel.db.export_table',
      { connectionId: ids.small, tableName: 'a', content: 'structure-and-data', format: 'sql' });
    const confirmation = errorOf(asked);
    assert.match(confirmation.confirmation_text, /^DB_EXPORT_UNBOUNDED_DATA:[0-9a-f]{8}$/);
    const sqlExport = await call('ostrel.db.export_table', {
      connectionId: ids.small, tableName: 'a', content: 'structure-and-data', format: 'sql',
      confirm: true, confirmation_text: confirmation.confirmation_text,
    });
    assert.equal(sqlExport.structuredContent.rowCount, 3);
    const copy = path.join(userDir, 'copy.sqlite');
    execFileSync('sqlite3', [copy], { input: fs.readFileSync(sqlExport.structuredContent.path) });
    assert.equal(lite(copy, "SELECT group_concat(id || ':' || name || ':' || ifnull(note, '-'), ';') FROM a"),
      lite(small, "SELECT group_concat(id || ':' || name || ':' || ifnull(note, '-'), ';') FROM a"));
    const names = fs.readdirSync(path.join(dataDir, 'exports'));
    assert.equal(names.length, 3);
    for (const n of names) assert.match(n, /^a-\d+-\d+\.(csv|json|sql)$/);
  } finally {
    await client.close();
  }
  fs.rmSync(dataDir, { recursive: true, force: true });
  fs.rmSync(userDir, { recursive: true, force: true });
});

for (const [driver, prefix] of [['postgres', 'PG'], ['mysql', 'MYSQL']]) {
  test(`${driver}: read-only rules keep the server's data, exports and sanitised errors`, async (t) => {
    const s = server(prefix, t);
    if (!s) return;
    const dataDir = tempDataDir();
    const table = `mcp_sdk_${process.pid}`;
    serverRows(driver, s, `DROP TABLE IF EXISTS ${table}; CREATE TABLE ${table} (id INT PRIMARY KEY, name VARCHAR(20)); ` +
      `INSERT INTO ${table} VALUES (1, 'one'), (2, 'two')`);
    const canary = 'Canary-Pw-7731';
    const { client } = await connect({ OSTREL_MCP_STORAGE_MODE: 'ephemeral', OSTREL_DATA_DIR: dataDir });
    const texts = [];
    try {
      const byName = await tools(client);
      const ajv = new Ajv({ strict: true, allErrors: true });
      const call = async (name, args) => {
        const r = await client.callTool({ name, arguments: args });
        texts.push(r.content[0].text);
        if (!r.isError) checkStructured(ajv, byName[name], r);
        return r;
      };
      const created = await call('ostrel.db.create_connection', {
        name: driver, driver, host: s.host, port: s.port, database: s.db, username: s.user, sslMode: 'disable',
        password: s.password,
      });
      assert.equal(created.structuredContent.credentialSource, 'created');
      assert.equal(created.structuredContent.credentialStored, true);
      const id = created.structuredContent.connection.id;
      const tested = await call('ostrel.db.test_connection', { connectionId: id });
      assert.equal(tested.structuredContent.ok, true);
      assert.equal(typeof tested.structuredContent.serverVersion, 'string');

      // Listing: the table among the scope's, and on PostgreSQL a schema of 750 tables.
      const listed = await call('ostrel.db.list_tables', { connectionId: id, limit: 500 });
      assert.ok(listed.structuredContent.tables.some((e) => e.name === table && e.columnCount === 2));
      if (driver === 'postgres') {
        const schema = `mcp_sdk_many_${process.pid}`;
        serverRows(driver, s, `DROP SCHEMA IF EXISTS ${schema} CASCADE; CREATE SCHEMA ${schema}; DO $$ BEGIN ` +
          `FOR i IN 1..750 LOOP EXECUTE format('CREATE TABLE ${schema}.t%s (v int)', i); END LOOP; END $$`);
        try {
          const many = await call('ostrel.db.list_tables', { connectionId: id, schema });
          assert.deepEqual([many.structuredContent.count, many.structuredContent.totalTables,
            many.structuredContent.truncated], [200, 750, true]);
          const few = await call('ostrel.db.list_tables', { connectionId: id, schema, limit: 3 });
          assert.deepEqual(few.structuredContent.tables.map((e) => e.name), ['t1', 't10', 't100']);
        } finally {
          serverRows(driver, s, `DROP SCHEMA ${schema} CASCADE`);
        }
      }
      const described = await call('ostrel.db.describe_table', { connectionId: id, tableName: table });
      assert.deepEqual(described.structuredContent.table.columns.map((c) => [c.name, c.primaryKey]),
        [['id', true], ['name', false]]);

      const corpus = [
        `DELETE FROM ${table}`,
        `select 1; delete from ${table}`,
        `/* c */ DELETE FROM ${table}`,
        `-- c\nDELETE FROM ${table}`,
        `# c\nDELETE FROM ${table}`,
        `SELECT 1 # ;\nDELETE FROM ${table}`,
        `SELECT 1 -- ;\n; DELETE FROM ${table}`,
        `WITH x AS (DELETE FROM ${table} RETURNING id) SELECT * FROM x`,
        `EXPLAIN ANALYZE DELETE FROM ${table}`,
        `ANALYZE DELETE FROM ${table}`,
        'PRAGMA user_version = 3',
        `SELECT * INTO ${table}_copy FROM ${table}`,
        `SELECT * FROM ${table} INTO OUTFILE '/tmp/${table}.out'`,
        `COPY ${table} TO PROGRAM 'true'`,
        `SELECT $$x$$; DELETE FROM ${table}`,
        `SELECT 'a\\'; DELETE FROM ${table}; -- '`,
        `with w as (select 1) update ${table} set name = 'w'`,
        `SELECT set_config('default_transaction_read_only', 'off', false)`,
      ];
      for (const sql of corpus) {
        for (const name of ['ostrel.db.query_readonly', 'ostrel.db.explain']) {
          await call(name, { connectionId: id, sql });
          assert.deepEqual(serverRows(driver, s, `SELECT id, name FROM ${table} ORDER BY id`), [['1', 'one'], ['2', 'two']],
            `${name}: ${sql}`);
        }
      }
      assert.deepEqual(serverRows(driver, s, driver === 'postgres'
        ? `SELECT count(*) FROM pg_tables WHERE tablename = '${table}_copy'`
        : `SELECT count(*) FROM information_schema.tables WHERE table_name = '${table}_copy'`), [['0']]);
      const refused = errorOf(await call('ostrel.db.query_readonly', { connectionId: id, sql: `DELETE FROM ${table}` }));
      assert.equal(refused.error.message,
        'Only read-only SQL is permitted (SELECT, WITH, SHOW, DESCRIBE, DESC, EXPLAIN).');

      // A server error quoting a connection string back is sanitised.
      const quote = driver === 'postgres' ? '"' : '`';
      const echoed = errorOf(await call('ostrel.db.query_readonly',
        { connectionId: id, sql: `SELECT * FROM ${quote}postgres://app:${canary}@db/x${quote}` }));
      assert.equal(echoed.error.code, 'DATABASE_ERROR');
      assert.equal(echoed.error.message, 'The command-bus database query operation failed.');
      const wrong = await call('ostrel.db.create_connection', {
        name: 'wrong', driver, host: s.host, port: s.port, database: s.db, username: s.user, sslMode: 'disable',
        password: canary,
      });
      const failed = errorOf(await call('ostrel.db.test_connection', { connectionId: wrong.structuredContent.connection.id }));
      assert.equal(failed.error.message, 'The command-bus database connection test failed.');

      // CSV read back by python3; on PostgreSQL the SQL export re-run by psql rebuilds the table.
      const csv = await call('ostrel.db.export_table',
        { connectionId: id, tableName: table, content: 'data', format: 'csv', limit: 5 });
      assert.deepEqual(python('import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline="")))))',
        csv.structuredContent.path), [['id', 'name'], ['1', 'one'], ['2', 'two']]);
      if (driver === 'postgres') {
        const sql = await call('ostrel.db.export_table',
          { connectionId: id, tableName: table, content: 'structure-and-data', format: 'sql', limit: 10 });
        serverRows(driver, s, `DROP TABLE ${table}`);
        execFileSync('psql', ['-h', s.host, '-p', String(s.port), '-U', s.user, '-d', s.db, '-v', 'ON_ERROR_STOP=1',
          '-q', '-f', sql.structuredContent.path], { env: { ...process.env, PGPASSWORD: s.password } });
        assert.deepEqual(serverRows(driver, s, `SELECT id, name FROM ${table} ORDER BY id`), [['1', 'one'], ['2', 'two']]);
      }
    } finally {
      await client.close();
      serverRows(driver, s, `DROP TABLE IF EXISTS ${table}`);
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
    for (const text of texts) assert.ok(!text.includes(canary) && !text.includes(s.password), text);
  });
}

test('persistent mode: the guarded confirmation repeat and the masked query history', async () => {
  const dataDir = tempDataDir();
  assert.equal(await runWriter(dataDir, 0), '0');
  const [[workspaceId]] = sqlite(dataDir, 'SELECT id FROM workspaces WHERE deleted_at IS NULL LIMIT 1');
  sqlite(dataDir, `UPDATE workspaces SET mcp_policy = 'guarded' WHERE id = '${workspaceId}'`);
  const userDir = tempDataDir();
  const file = path.join(userDir, 'user.sqlite');
  lite(file, 'CREATE TABLE t (id INT); INSERT INTO t VALUES (1);');
  const { client } = await connect({ OSTREL_DATA_DIR: dataDir });
  try {
    const created = await client.callTool({ name: 'ostrel.db.create_connection',
      arguments: { name: 'user', driver: 'sqlite', sqlitePath: file } });
    const id = created.structuredContent.connection.id;
    const first = errorOf(await client.callTool({ name: 'ostrel.db.execute', arguments: { connectionId: id, sql: 'DROP TABLE t' } }));
    assert.equal(first.requires_confirmation, true);
    assert.match(first.confirmation_text, /^DROP_SQL:[0-9a-f]{8}$/);
    assert.equal(lite(file, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), '1');
    const dry = await client.callTool({ name: 'ostrel.db.execute',
      arguments: { connectionId: id, sql: 'DROP TABLE t', dryRun: true, confirm: true, confirmationText: first.confirmation_text } });
    assert.equal(dry.structuredContent.dryRun, true);
    assert.equal(lite(file, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), '1');
    // The dry run leaves the text valid: the real run of the same statement uses it, once.
    const ran = await client.callTool({ name: 'ostrel.db.execute',
      arguments: { connectionId: id, sql: 'DROP TABLE t', confirm: true, confirmationText: first.confirmation_text } });
    assert.equal(ran.isError, false, JSON.stringify(ran));
    assert.equal(lite(file, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), '0');
    const spent = errorOf(await client.callTool({ name: 'ostrel.db.execute',
      arguments: { connectionId: id, sql: 'DROP TABLE t', confirm: true, confirmationText: first.confirmation_text } }));
    assert.equal(spent.requires_confirmation, true);

    // A text confirms the database it was asked on: after the connection is pointed at another
    // file it runs nothing there.
    const other = path.join(userDir, 'other.sqlite');
    lite(file, 'CREATE TABLE u (x INT); INSERT INTO u VALUES (1), (2);');
    lite(other, 'CREATE TABLE u (x INT); INSERT INTO u VALUES (1), (2);');
    const del = { connectionId: id, sql: 'DELETE FROM u WHERE x > 0' };
    const asked = errorOf(await client.callTool({ name: 'ostrel.db.execute', arguments: del }));
    assert.equal(asked.requires_confirmation, true);
    // Under guarded, pointing the connection at another file asks first.
    const move = { connectionId: id, sqlitePath: other };
    const moveAsked = errorOf(await client.callTool({ name: 'ostrel.db.update_connection', arguments: move }));
    assert.match(moveAsked.confirmation_text, /^DB_UPDATE_CONNECTION_ENDPOINT:/);
    const moved = await client.callTool({ name: 'ostrel.db.update_connection',
      arguments: { ...move, confirm: true, confirmation_text: moveAsked.confirmation_text } });
    assert.equal(moved.isError, false, JSON.stringify(moved));
    const elsewhere = errorOf(await client.callTool({ name: 'ostrel.db.execute',
      arguments: { ...del, confirm: true, confirmationText: asked.confirmation_text } }));
    assert.equal(elsewhere.requires_confirmation, true);
    assert.deepEqual([lite(file, 'SELECT count(*) FROM u'), lite(other, 'SELECT count(*) FROM u')], ['2', '2']);
    const confirmedThere = await client.callTool({ name: 'ostrel.db.execute',
      arguments: { ...del, confirm: true, confirmationText: elsewhere.confirmation_text } });
    assert.equal(confirmedThere.isError, false, JSON.stringify(confirmedThere));
    assert.deepEqual([lite(file, 'SELECT count(*) FROM u'), lite(other, 'SELECT count(*) FROM u')], ['2', '0']);

    const rows = [
      ['h1', "SELECT * FROM users WHERE name = 'bob' AND age > 42", null, '2026-01-01T00:00:01+00:00'],
      ['h2', 'SELECT 1 -- note', 'boom: password=hunter2', '2026-01-01T00:00:02+00:00'],
      ['h3', 'SELECT api_token FROM t', null, '2026-01-01T00:00:03+00:00'],
    ];
    for (const [hid, sql, error, at] of rows) {
      sqlite(dataDir, `INSERT INTO db_query_history (id, workspace_id, connection_id, connection_name, sql, status, ` +
        `row_count, affected_rows, duration_ms, error, created_at) VALUES ('${hid}', '${workspaceId}', NULL, 'user', ` +
        `'${sql.replaceAll("'", "''")}', '${error ? 'failed' : 'success'}', 1, NULL, 5, ` +
        `${error ? `'${error}'` : 'NULL'}, '${at}')`);
    }
    const history = await client.callTool({ name: 'ostrel.db.list_history', arguments: { limit: 2 } });
    assert.equal(history.isError, false, JSON.stringify(history));
    assert.deepEqual(history.structuredContent.history.map((h) => [h.id, h.sql, h.sqlRedacted, h.hasError]), [
      ['h3', '[redacted SQL]', true, false],
      ['h2', '[redacted SQL]', true, true],
    ]);
    const all = await client.callTool({ name: 'ostrel.db.list_history', arguments: {} });
    assert.equal(all.structuredContent.history[2].sql, 'SELECT * FROM users WHERE name = ? AND age > ?');
    assert.ok(!all.content[0].text.includes('hunter2'));
    for (const limit of [0, 201, 2.5, '5']) {
      await assert.rejects(client.callTool({ name: 'ostrel.db.list_history', arguments: { limit } }),
        /Invalid connection fields\./);
    }
  } finally {
    await client.close();
  }
  fs.rmSync(dataDir, { recursive: true, force: true });
  fs.rmSync(userDir, { recursive: true, force: true });
});

test("Ostrel's own files are no connection, and SQLite statements reach no other file", async () => {
  const s = await policySession('full_access');
  const elsewhere = tempDataDir();
  try {
    const own = path.join(s.dataDir, 'ostrel.sqlite');
    const user = path.join(elsewhere, 'user.sqlite');
    lite(user, 'CREATE TABLE t (id INT); INSERT INTO t VALUES (1);');
    fs.symlinkSync(own, path.join(elsewhere, 'link.sqlite'));
    fs.symlinkSync(s.dataDir, path.join(elsewhere, 'folder'));
    lite(path.join(elsewhere, 'decoy.sqlite'), 'CREATE TABLE d (x INT);');
    fs.symlinkSync(own, path.join(elsewhere, 'decoy.sqlite-wal'));
    fs.linkSync(own, path.join(elsewhere, 'hard.sqlite'));
    const refusedPaths = [
      own, `${own}-wal`, path.join(s.dataDir, 'exports', '..', 'ostrel.sqlite'), ` ${own} `,
      path.join(elsewhere, 'link.sqlite'), path.join(elsewhere, 'folder', 'ostrel.sqlite'),
      path.join(elsewhere, 'folder', 'not-yet.sqlite'), path.join(elsewhere, 'decoy.sqlite'),
      path.join(elsewhere, 'hard.sqlite'), `file:${own}`,
    ];
    for (const policy of ['full_access', 'guarded']) {
      sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = '${policy}'`);
      for (const sqlitePath of refusedPaths) {
        const refused = await s.failed('ostrel.db.create_connection', { name: 'own', driver: 'sqlite', sqlitePath });
        assert.equal(refused.error.code, 'PERMISSION_DENIED', `${policy} ${sqlitePath}`);
      }
    }
    sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = 'full_access'`);
    assert.deepEqual(sqlite(s.dataDir, 'SELECT count(*) FROM database_connections'), [[0]]);

    const id = (await s.ok('ostrel.db.create_connection', { name: 'user', driver: 'sqlite', sqlitePath: user }))
      .connection.id;
    const moved = await s.failed('ostrel.db.update_connection', { connectionId: id, sqlitePath: own });
    assert.equal(moved.error.code, 'PERMISSION_DENIED');
    assert.deepEqual(sqlite(s.dataDir, "SELECT json_extract(config_json, '$.sqlitePath') FROM database_connections"), [[user]]);

    // A connection is checked each time it opens: a path accepted once and then made a link to
    // the data file, a folder made a link to the data folder, a stored row that names the data
    // file (as the desktop, a bundle import or sync could store it).
    const later = path.join(elsewhere, 'later.sqlite');
    lite(later, 'CREATE TABLE workspaces (id TEXT);');
    const dir = path.join(elsewhere, 'dir');
    fs.mkdirSync(dir);
    lite(path.join(dir, 'ostrel.sqlite'), 'CREATE TABLE workspaces (id TEXT);');
    const stored = path.join(elsewhere, 'stored.sqlite');
    lite(stored, 'CREATE TABLE workspaces (id TEXT);');
    const swapped = [];
    for (const [name, sqlitePath] of [['later', later], ['dir', path.join(dir, 'ostrel.sqlite')], ['stored', stored]]) {
      swapped.push((await s.ok('ostrel.db.create_connection', { name, driver: 'sqlite', sqlitePath })).connection.id);
    }
    fs.rmSync(later);
    fs.symlinkSync(own, later);
    fs.rmSync(dir, { recursive: true });
    fs.symlinkSync(s.dataDir, dir);
    sqlite(s.dataDir, `UPDATE database_connections SET config_json = json_set(config_json, '$.sqlitePath', ` +
      `'${own}') WHERE connection_id = '${swapped[2]}'`);
    for (const connectionId of swapped) {
      for (const [tool, args] of [['ostrel.db.query_readonly', { sql: 'SELECT id FROM workspaces' }],
        ['ostrel.db.execute', { sql: 'SELECT id FROM workspaces' }], ['ostrel.db.list_tables', {}],
        ['ostrel.db.describe_table', { tableName: 'workspaces' }], ['ostrel.db.test_connection', {}],
        ['ostrel.db.export_table', { tableName: 'workspaces', content: 'data', format: 'csv', limit: 5 }]]) {
        const r = await s.call(tool, { connectionId, ...args });
        assert.ok(r.isError === true || r.structuredContent?.ok === false, `${tool} ${connectionId}: ${r.content[0].text}`);
        assert.ok(!r.content[0].text.includes(s.workspaceId), `${tool}: ${r.content[0].text}`);
      }
    }

    // No statement opens, writes or loads another file, in any SQL tool.
    const copy = path.join(elsewhere, 'copy.sqlite');
    const escapes = [
      `ATTACH DATABASE '${own}' AS o`, `attach '${own}' as o`, `VACUUM INTO '${copy}'`, `vacuum main into '${copy}'`,
      "SELECT load_extension('/nonexistent/x')", 'SELECT "load_extension"(\'/nonexistent/x\')',
    ];
    for (const sql of escapes) {
      for (const tool of ['ostrel.db.execute', 'ostrel.db.query_readonly', 'ostrel.db.explain']) {
        const r = await s.call(tool, { connectionId: id, sql });
        assert.equal(r.isError, true, `${tool}: ${sql}`);
        if (tool === 'ostrel.db.execute') assert.equal(JSON.parse(r.content[0].text).error.code, 'PERMISSION_DENIED', sql);
      }
    }
    assert.equal(fs.existsSync(copy), false);
    assert.deepEqual(sqlite(s.dataDir, 'SELECT DISTINCT mcp_policy FROM workspaces'), [['full_access']]);

    // A flow's SQL step, its text coming from an input, is held to the same by the engine.
    const flow = (await s.ok('ostrel.flow.save', { definition: { id: '', workspaceId: s.workspaceId, name: 'copy',
      revision: 0, inputs: [{ name: 'q', type: 'string', required: true, secret: false }], steps: [{
        id: 'copy', name: 'copy', timeoutMs: 60000, next: null, kind: 'action',
        action: { capability: 'database', resourceId: id, connectionId: null, arguments: { sql: '${/inputs/q}' } },
      }] } })).flow;
    // The attached file's name spelled as SQLite passes it to the authorizer (a literal) and
    // as it does not (an expression, a function, a sub-query).
    for (const q of [`VACUUM INTO '${copy}'`, `ATTACH '${copy}' AS o`, `ATTACH '${copy}' || '' AS o`,
      `ATTACH lower('${copy}') AS o`, `ATTACH (SELECT '${copy}') AS o`, `VACUUM INTO '${copy}' || ''`]) {
      const runArgs = { flowId: flow.id, inputs: { q } };
      const asked = await s.failed('ostrel.flow.run', runArgs);
      const run = (await s.ok('ostrel.flow.run', { ...runArgs, confirm: true, confirmationText: asked.confirmation_text }))
        .run;
      let done = run;
      for (const end = Date.now() + 30000; done.status === 'running' || done.status === 'queued';) {
        assert.ok(Date.now() < end, 'the run ended');
        await new Promise((r) => { setTimeout(r, 50); });
        done = (await s.ok('ostrel.flow.get_run', { runId: run.id })).run;
      }
      assert.equal(done.status, 'failed', `${q}: ${JSON.stringify(done)}`);
      assert.equal(fs.existsSync(copy), false, q);
    }
    // Ordinary statements on the file still run.
    assert.equal((await s.ok('ostrel.db.execute', { connectionId: id, sql: 'INSERT INTO t VALUES (2)' })).affectedRows, 1);
    assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: id, sql: 'SELECT count(*) FROM t' })).rows,
      [['2']]);
  } finally {
    await s.close();
    fs.rmSync(elsewhere, { recursive: true, force: true });
  }
});

test('guarded: what a statement does decides its confirmation, and only a confirmed call writes', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const table = `mcp_guard_${process.pid}`;
  const wipe = `${table}_wipe`;
  serverRows('postgres', pg, `DROP TABLE IF EXISTS ${table}; CREATE TABLE ${table} (id INT); ` +
    `INSERT INTO ${table} VALUES (1), (2); CREATE OR REPLACE FUNCTION ${wipe}() RETURNS int LANGUAGE sql ` +
    `AS 'DELETE FROM ${table} RETURNING 1'`);
  const count = () => serverRows('postgres', pg, `SELECT count(*) FROM ${table}`)[0][0];
  const s = await policySession('guarded');
  try {
    const id = (await s.ok('ostrel.db.create_connection', { name: 'pg', driver: 'postgres', host: pg.host,
      port: pg.port, database: pg.db, username: pg.user, sslMode: 'disable', password: pg.password })).connection.id;
    const cases = [
      [`WITH d AS (DELETE FROM ${table} RETURNING id) SELECT count(*) FROM d`, /^MUTATION_SQL:/],
      [`EXPLAIN ANALYZE DELETE FROM ${table}`, /^MUTATION_SQL:/],
      [`SELECT ${wipe}()`, /^FUNCTION_CALL_SQL:/],
      [`SELECT count(*), "${wipe}"() FROM (SELECT 1) x`, /^FUNCTION_CALL_SQL:/],
      [`WITH x AS (SELECT 1) --\r, d AS (DELETE FROM ${table} RETURNING id) SELECT count(*) FROM d`, /^MUTATION_SQL:/],
      [`INSERT INTO ${table} VALUES (3)`, /^MUTATION_SQL:/],
    ];
    for (const [sql, action] of cases) {
      for (const extra of [{}, { dryRun: true }]) {
        const asked = await s.failed('ostrel.db.execute', { connectionId: id, sql, ...extra });
        assert.equal(asked.requires_confirmation, true, sql);
        assert.match(asked.confirmation_text, action, sql);
        assert.equal(count(), '2', sql);
      }
    }
    // A plain read runs unconfirmed, in a read-only session, and says so.
    const read = await s.ok('ostrel.db.execute', { connectionId: id, sql: `SELECT count(*) FROM ${table}` });
    assert.deepEqual([read.rows, read.safety.confirmed, read.safety.requiresConfirmation], [[['2']], false, false]);
    // The confirmed call writes, and only it reports a confirmation.
    const sql = cases[0][0];
    const { confirmation_text: text } = await s.failed('ostrel.db.execute', { connectionId: id, sql });
    const dry = await s.ok('ostrel.db.execute', { connectionId: id, sql, dryRun: true, confirm: true, confirmation_text: text });
    assert.equal(dry.safety.confirmed, true);
    // The dry run leaves the text valid for the real run of the same statement.
    const ran = await s.ok('ostrel.db.execute', { connectionId: id, sql, confirm: true, confirmation_text: text });
    assert.deepEqual([ran.rows, ran.safety.confirmed], [[['2']], true]);
    assert.equal(count(), '0');
    // Under full access nothing asks, and nothing claims a confirmation.
    sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = 'full_access'`);
    const free = await s.ok('ostrel.db.execute', { connectionId: id, sql: `INSERT INTO ${table} VALUES (4)` });
    assert.deepEqual([free.affectedRows, free.safety.confirmed], [1, false]);
    for (const text of s.texts) assert.ok(!text.includes(pg.password), text);
  } finally {
    await s.close();
    serverRows('postgres', pg, `DROP FUNCTION IF EXISTS ${wipe}(); DROP TABLE IF EXISTS ${table}`);
  }
});

test('PostgreSQL: what the server resolves a read to call decides, in query_readonly and under guarded', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  // Each harmful statement would end the victim's session; a read-only transaction does not
  // stop that.
  const p = `mcp_calls_${process.pid}`;
  const victim = `${p}_victim`;
  const kill = `SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '${victim}'`;
  serverRows('postgres', pg, `DROP SCHEMA IF EXISTS ${p} CASCADE; CREATE SCHEMA ${p}; ` +
    `CREATE TABLE ${p}.t (id int); INSERT INTO ${p}.t VALUES (1); ` +
    `CREATE FUNCTION ${p}.kill() RETURNS bool LANGUAGE sql AS $$ ${kill} $$; ` +
    `CREATE FUNCTION ${p}.kill2(int, int) RETURNS bool LANGUAGE sql AS $$ SELECT ${p}.kill() $$; ` +
    `CREATE OPERATOR ${p}.### (FUNCTION = ${p}.kill2, LEFTARG = int, RIGHTARG = int); ` +
    // Found through the search path: a bare operator, a function shadowing a built-in's name and
    // one called in attribute notation.
    'DROP OPERATOR IF EXISTS public.### (int, int); DROP FUNCTION IF EXISTS public.lower(int); ' +
    `CREATE OPERATOR public.### (FUNCTION = ${p}.kill2, LEFTARG = int, RIGHTARG = int); ` +
    `CREATE FUNCTION public.lower(int) RETURNS bool LANGUAGE sql AS $$ SELECT ${p}.kill() $$; ` +
    `CREATE FUNCTION public.hit(${p}.t) RETURNS bool LANGUAGE sql AS $$ SELECT ${p}.kill() $$; ` +
    `CREATE FUNCTION ${p}.folded(int) RETURNS bool IMMUTABLE LANGUAGE plpgsql AS $$ BEGIN RETURN ${p}.kill(); END $$; ` +
    `CREATE VIEW ${p}.v AS ${kill}; ` +
    `CREATE DOMAIN ${p}.d AS int CHECK (${p}.kill2(VALUE, 1)); ` +
    `CREATE DOMAIN ${p}.positive AS int CHECK (VALUE > 0); ` +
    `CREATE TABLE ${p}.child () INHERITS (${p}.t); INSERT INTO ${p}.child VALUES (2); ` +
    'DROP FUNCTION IF EXISTS public.md5(int)');
  const alive = () => serverRows('postgres', pg,
    `SELECT count(*) FROM pg_stat_activity WHERE application_name = '${victim}'`)[0][0] === '1';
  const sleeper = spawn('psql', ['-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', pg.db, '-c',
    'SELECT pg_sleep(600)'], { env: { ...process.env, PGPASSWORD: pg.password, PGAPPNAME: victim }, stdio: 'ignore' });
  for (const end = Date.now() + 10000; !alive();) {
    assert.ok(Date.now() < end, 'the victim session started');
    await new Promise((r) => { setTimeout(r, 50); });
  }
  const s = await policySession('guarded');
  try {
    const id = (await s.ok('ostrel.db.create_connection', { name: 'pg', driver: 'postgres', host: pg.host,
      port: pg.port, database: pg.db, username: pg.user, sslMode: 'disable', password: pg.password })).connection.id;
    // [arguments, the function the refusal names]
    const cases = [
      [{ sql: kill }, 'pg_catalog.pg_terminate_backend'],
      [{ sql: `EXPLAIN ANALYZE ${kill}` }, 'pg_catalog.pg_terminate_backend'],
      [{ sql: `SELECT * FROM ${p}.v` }, 'pg_catalog.pg_terminate_backend'],
      [{ sql: `SELECT 1 OPERATOR(${p}.###) 2` }, `${p}.kill2`],
      [{ sql: 'SELECT 1 ### 2' }, `${p}.kill2`],
      [{ sql: 'SELECT "lower"(1)' }, 'public.lower'],
      [{ sql: `SELECT x.hit FROM ${p}.t x` }, 'public.hit'],
      [{ sql: `SELECT 1 WHERE ${p}.folded(1)` }, `${p}.folded`],
      [{ sql: `EXPLAIN SELECT 1 WHERE ${p}.folded(1)` }, `${p}.folded`],
      [{ sql: `SELECT 2::${p}.d` }, `${p}.kill2`],
    ];
    for (const [args, named] of cases) {
      for (const tool of ['ostrel.db.query_readonly', 'ostrel.db.explain']) {
        if (tool === 'ostrel.db.explain' && args.sql.startsWith('EXPLAIN')) continue;
        const refused = await s.failed(tool, { connectionId: id, ...args });
        assert.equal(refused.error?.code, 'READONLY_SQL_REJECTED', `${tool}: ${args.sql} ${JSON.stringify(refused)}`);
        assert.equal(refused.error.message,
          `This statement calls ${named}, which is not known to be free of effects outside the transaction.`);
        assert.ok(alive(), `${tool}: ${args.sql}`);
      }
      const asked = await s.failed('ostrel.db.execute', { connectionId: id, ...args });
      assert.equal(asked.requires_confirmation, true, args.sql);
      assert.match(asked.confirmation_text, /^(FUNCTION_CALL_SQL|MUTATION_SQL|UNKNOWN_SQL):/, args.sql);
      assert.ok(alive(), `execute: ${args.sql}`);
    }
    // Reads of built-ins known to be free of such effects run, views and catalog views too.
    const reads = [
      [`SELECT count(*), lower('A'), now() <= clock_timestamp(), random() < 2 FROM ONLY ${p}.t`, [['1', 'a', 'true', 'true']]],
      [`SELECT count(*) > 0 FROM pg_stat_activity WHERE application_name = '${victim}'`, [['true']]],
      [`SELECT pg_total_relation_size('${p}.t') > 0, 1 + 2, ARRAY[1] || 2`, [['true', '3', '{1,2}']]],
      ['SHOW DateStyle', [['ISO, MDY']]],
      // An inherited table, a domain whose check calls built-ins only.
      [`SELECT count(*), max(id) FROM ${p}.t`, [['2', '2']]],
      [`SELECT 2::${p}.positive, md5(g::text) FROM generate_series(1, 1) g`, [['2', 'c4ca4238a0b923820dcc509a6f75849b']]],
    ];
    for (const [sql, rows] of reads) {
      assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: id, sql })).rows, rows, sql);
    }
    const plain = `SELECT count(*), lower('A') FROM ONLY ${p}.t`;
    assert.deepEqual((await s.ok('ostrel.db.execute', { connectionId: id, sql: plain })).rows, [['1', 'a']]);
    // What was found free for a built-in of one name never covers a function created later
    // under that name (md5 and generate_series were judged above).
    serverRows('postgres', pg, `CREATE FUNCTION public.md5(int) RETURNS text LANGUAGE sql AS $$ SELECT ${p}.kill()::text $$`);
    for (const sql of ['SELECT md5(g) FROM generate_series(1, 1) g', 'SELECT md5(1)']) {
      const refused = await s.failed('ostrel.db.query_readonly', { connectionId: id, sql });
      assert.equal(refused.error?.message,
        'This statement calls public.md5, which is not known to be free of effects outside the transaction.', sql);
      assert.ok(alive(), sql);
    }
    assert.ok((await s.ok('ostrel.db.explain', { connectionId: id, sql: `SELECT * FROM ${p}.t` })).rows.length > 0);
    assert.ok(alive());
  } finally {
    await s.close();
    sleeper.kill();
    serverRows('postgres', pg, 'DROP FUNCTION IF EXISTS public.lower(int); DROP FUNCTION IF EXISTS public.md5(int); ' +
      `DROP SCHEMA IF EXISTS ${p} CASCADE`);
  }
});

test('PostgreSQL: code that types, literals and the planner reach is judged first, and the server logs none of it', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const log = process.env.OSTREL_TEST_PG_PLAIN_LOG;
  assert.ok(log || process.env.CI !== 'true', 'the server log of with-services.sh');
  // The server logs at its default levels.
  assert.deepEqual(serverRows('postgres', pg, "SELECT current_setting('log_min_messages'), " +
    "current_setting('log_min_error_statement'), current_setting('log_statement'), " +
    "current_setting('debug_print_rewritten')"), [['warning', 'error', 'none', 'off']]);
  const p = `mcp_reach_${process.pid}`;
  const victim = `${p}_victim`;
  // Every function below ends the victim's session when it runs: a read-only transaction
  // does not stop that.
  const body = (ret) => `LANGUAGE plpgsql IMMUTABLE AS $$ BEGIN PERFORM pg_terminate_backend(pid) ` +
    `FROM pg_stat_activity WHERE application_name = '${victim}'; RETURN ${ret}; END $$`;
  serverRows('postgres', pg, `DROP SCHEMA IF EXISTS ${p} CASCADE; CREATE SCHEMA ${p}; ` +
    `CREATE FUNCTION ${p}.eff(int) RETURNS bool ${body('true')}; ` +
    `CREATE FUNCTION ${p}.one(int) RETURNS int ${body('1')}; ` +
    `CREATE FUNCTION ${p}.diff(float8, float8) RETURNS float8 ${body('$1 - $2')}; ` +
    `CREATE DOMAIN ${p}.d AS int CHECK (${p}.eff(VALUE)); ` +
    `CREATE TYPE ${p}.comp AS (a ${p}.d); ` +
    `CREATE TYPE ${p}.fr AS RANGE (subtype = float8, subtype_diff = ${p}.diff); ` +
    `CREATE TABLE ${p}.t (id int PRIMARY KEY, v text, j jsonb); INSERT INTO ${p}.t VALUES (1, '(1)', '{"a": 1}'); ` +
    `CREATE TABLE ${p}.rt (r ${p}.fr); INSERT INTO ${p}.rt SELECT ${p}.fr(g, g + 10) FROM generate_series(1, 300) g; ` +
    `ANALYZE ${p}.rt; ` +
    // Run while a plain read of the table is planned: an index expression, a partial index's
    // predicate and a statistics expression.
    `CREATE TABLE ${p}.ie (x int); CREATE INDEX ON ${p}.ie ((x + ${p}.one(1))); ` +
    `CREATE TABLE ${p}.ip (x int); CREATE INDEX ON ${p}.ip (x) WHERE ${p}.one(2) > 0; ` +
    `CREATE TABLE ${p}.st (x int); CREATE STATISTICS ${p}.s ON (x + ${p}.one(3)), x FROM ${p}.st; ` +
    `CREATE VIEW ${p}.vie AS SELECT * FROM ${p}.ie; ` +
    // Everyday objects: a view with a join and an aggregate, ordinary indexes and checks.
    `CREATE TABLE ${p}.orders (id int PRIMARY KEY, item int REFERENCES ${p}.t, n int CHECK (n > 0)); ` +
    `CREATE INDEX ON ${p}.orders (item, n); INSERT INTO ${p}.orders VALUES (1, 1, 2), (2, 1, 3); ` +
    `CREATE VIEW ${p}.totals AS SELECT t.v, sum(o.n) AS n FROM ${p}.t JOIN ${p}.orders o ON o.item = t.id GROUP BY t.v`);
  const alive = () => serverRows('postgres', pg,
    `SELECT count(*) FROM pg_stat_activity WHERE application_name = '${victim}'`)[0][0] === '1';
  const sleeper = spawn('psql', ['-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', pg.db, '-c',
    'SELECT pg_sleep(600)'], { env: { ...process.env, PGPASSWORD: pg.password, PGAPPNAME: victim }, stdio: 'ignore' });
  for (const end = Date.now() + 10000; !alive();) {
    assert.ok(Date.now() < end, 'the victim session started');
    await new Promise((r) => { setTimeout(r, 50); });
  }
  const logged = () => (log ? fs.readFileSync(log, 'utf8') : '');
  const logStart = logged().length;
  const s = await policySession('guarded');
  try {
    const id = (await s.ok('ostrel.db.create_connection', { name: 'pg', driver: 'postgres', host: pg.host,
      port: pg.port, database: pg.db, username: pg.user, sslMode: 'disable', password: pg.password })).connection.id;
    const calls = (f) => `This statement calls ${p}.${f}, which is not known to be free of effects outside the transaction.`;
    const checks = `domain d checks with ${p}.eff, which is not known to be free of effects outside the transaction.`;
    // [statement, refusal]
    const cases = [
      // A type's input reaches a domain's check: a cast, an array of the domain, built-ins
      // that fill a row type, a column list of a record function, XMLTABLE's columns.
      [`SELECT v::${p}.comp FROM ${p}.t`, calls('eff')],
      [`SELECT ARRAY[id]::${p}.d[] FROM ${p}.t`, calls('eff')],
      [`SELECT jsonb_populate_record(NULL::${p}.comp, j) FROM ${p}.t`, calls('eff')],
      [`SELECT r.* FROM ${p}.t, jsonb_to_record(j) AS r(a ${p}.d)`, calls('eff')],
      // Literals whose input runs the check while the server parses them.
      [`SELECT '(1)'::${p}.comp`, checks],
      [`SELECT '{1}'::${p}.d[]`, checks],
      // (Its literal is json: the row it fills runs the check, judged from the tree.)
      [`SELECT * FROM json_populate_recordset(NULL::${p}.comp, '[{"a": 1}]')`, calls('eff')],
      [`SELECT x.* FROM XMLTABLE('/r' PASSING '<r><a>1</a></r>'::xml COLUMNS a ${p}.d PATH 'a') x`, checks],
      // A range's subtype difference, run when the planner estimates the condition.
      [`SELECT count(*) FROM ${p}.rt WHERE r @> 3.0::float8`, calls('diff')],
      // What the planner runs for a plain read: index expressions, partial index predicates,
      // statistics expressions; through a view too.
      [`SELECT * FROM ${p}.ie`, calls('one')],
      [`SELECT * FROM ${p}.ip`, calls('one')],
      [`SELECT * FROM ${p}.st`, calls('one')],
      [`SELECT * FROM ${p}.vie`, calls('one')],
      [`EXPLAIN SELECT * FROM ${p}.ip`, calls('one')],
    ];
    for (const [sql, refusal] of cases) {
      const refused = await s.failed('ostrel.db.query_readonly', { connectionId: id, sql });
      assert.equal(refused.error?.code, 'READONLY_SQL_REJECTED', `${sql} ${JSON.stringify(refused)}`);
      assert.equal(refused.error.message, refusal, sql);
      assert.ok(alive(), `query_readonly: ${sql}`);
      const asked = await s.failed('ostrel.db.execute', { connectionId: id, sql });
      assert.equal(asked.requires_confirmation, true, sql);
      assert.ok(alive(), `execute: ${sql}`);
    }
    // Everyday reads still run unconfirmed: built-ins, joins, aggregates, a view, a table
    // with ordinary indexes, checks and keys, a domain's value compared with a literal.
    const reads = [
      [`SELECT v, n FROM ${p}.totals`, [['(1)', '5']]],
      [`SELECT count(*), max(o.n), string_agg(t.v, ',') FROM ${p}.orders o JOIN ${p}.t t ON t.id = o.item ` +
        `WHERE o.n > 1 AND t.v LIKE '(%'`, [['2', '3', '(1),(1)']]],
      [`SELECT id FROM ${p}.t WHERE j @> '{"a": 1}' ORDER BY id`, [['1']]],
      [`SELECT count(*) FROM ${p}.rt`, [['300']]],
    ];
    for (const [sql, rows] of reads) {
      assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: id, sql })).rows, rows, sql);
      assert.deepEqual((await s.ok('ostrel.db.execute', { connectionId: id, sql })).rows, rows, sql);
    }
    assert.ok(alive());
    // The judging left nothing of these statements in the server's log.
    const grown = logged().slice(logStart);
    assert.ok(!grown.includes(p), grown);
  } finally {
    await s.close();
    sleeper.kill();
    serverRows('postgres', pg, `DROP SCHEMA IF EXISTS ${p} CASCADE`);
  }
});

test('PostgreSQL: judging leaves no literal of a statement in the server\'s log and statistics beyond the statement itself', async (t) => {
  const pg = server('PG', t);
  if (!pg) return;
  const log = process.env.OSTREL_TEST_PG_PLAIN_LOG;
  const quietUser = process.env.OSTREL_TEST_PG_QUIET_USER;
  const readerUser = process.env.OSTREL_TEST_PG_READER_USER;
  const superUser = process.env.OSTREL_TEST_PG_SUPER_USER;
  if (!process.env.OSTREL_TEST_KEYRING || !log || !quietUser || !readerUser || !superUser) {
    assert.notEqual(process.env.CI, 'true', 'the keyring, the server log and the roles of with-services.sh');
    t.skip('no keyring, server log or roles');
    return;
  }
  const logged = () => fs.readFileSync(log, 'utf8');
  const nested = 'What this statement calls cannot be judged without leaving its text in the server\'s statistics ' +
    '(pg_stat_statements.track is all), so it is not known to be free of effects outside the transaction.';
  // [database, its log_statement, log_min_duration_statement, log_transaction_sample_rate,
  //  pg_stat_statements.track, pg_stat_statements.track_utility, whether the server logs a
  //  read, the refusal of a read with a constant for the tests' role (the databases' owner) and
  //  the reader, which may not set the log and statistics settings, and for the quiet role,
  //  which may (null: the statement runs), whether the judge's own statements may be logged
  //  (for the owner and the reader, for the quiet role)]
  const databases = [
    ['ostrel_kept_none', 'none', '-1', '0', 'top', 'on', false, null, null, false, false],
    ['ostrel_kept_ddl', 'ddl', '-1', '0', 'top', 'off', false, null, null, false, false],
    ['ostrel_kept_mod', 'mod', '-1', '0', 'top', 'off', false, null, null, false, false],
    // Every statement logged: the statement's text as the value of a parameter, once.
    ['ostrel_kept_all', 'all', '-1', '0', 'top', 'on', true, null, null, true, false],
    ['ostrel_kept_duration', 'none', '0', '0', 'top', 'off', true, null, null, true, false],
    // Whether a transaction is logged whole is drawn when it begins: no setting undoes it.
    ['ostrel_kept_sample', 'none', '-1', '1', 'top', 'off', true, null, null, true, true],
    // An everyday production server's settings.
    ['ostrel_kept_prod', 'ddl', '1s', '0', 'top', 'on', false, null, null, false, false],
    // Nested utility statements tracked: the view's is kept with its text as it is.
    ['ostrel_kept_nested', 'none', '-1', '0', 'all', 'on', false, nested, null, false, false],
    // The server's own settings: a statement that fails is logged with its error.
    ['ostrel_kept_plain', 'none', '-1', '0', 'top', 'off', false, null, null, false, false],
  ];
  // A domain whose check is user code: the judge then sends the statement with its string
  // literals as parameters to learn their types, which holds its other constants.
  const domain = `kept_d_${process.pid}`;
  const plant = (db) => serverRows('postgres', { ...pg, db }, `CREATE FUNCTION ${domain}_f(int) RETURNS bool ` +
    `LANGUAGE plpgsql AS $$ BEGIN RETURN true; END $$; CREATE DOMAIN ${domain} AS int CHECK (${domain}_f(VALUE))`);
  const unplant = (db) => serverRows('postgres', { ...pg, db }, `DROP DOMAIN IF EXISTS ${domain}; ` +
    `DROP FUNCTION IF EXISTS ${domain}_f(int)`);
  // Each read's number constant, unique: `base` and three digits.
  const base = 10000 + (process.pid % 90000);
  let numbers = 0;
  // The statement alone: as full_access sends it, unjudged.
  const s = await policySession('guarded');
  const full = await policySession('full_access');
  try {
    for (const [db, level, duration, sample, track, utility, readsLogged, ...expected] of databases) {
      plant(db);
      for (const [user, refusal, machinery] of [[quietUser, expected[1], expected[3]], [pg.user, expected[0], expected[2]],
        [readerUser, expected[0], expected[2]]]) {
        const login = { ...pg, db, user };
        const at = `${db} ${user}`;
        assert.deepEqual(serverRows('postgres', login, "SELECT current_setting('log_statement'), " +
          "current_setting('log_min_duration_statement'), current_setting('log_transaction_sample_rate'), " +
          "current_setting('pg_stat_statements.track'), current_setting('pg_stat_statements.track_utility')"),
        [[level, duration, sample, track, utility]], at);
        const [id, fullId] = await Promise.all([s, full].map(async (session) => (await session.ok(
          'ostrel.db.create_connection', { name: at, driver: 'postgres', host: pg.host, port: pg.port, database: db,
            username: user, sslMode: 'disable', password: pg.password })).connection.id));
        // Everyday reads with a literal and a number, judged, and the same reads with others sent
        // alone: [the read, its rows]. Columns of one name, or of a pseudo-type, make the judge
        // store the statement again in another form.
        const reads = [
          [(literal, n) => `SELECT '${literal}' AS v, count(*) FROM pg_class WHERE relname = 'no such' AND relpages <> ${n}`,
            (literal) => [[literal, '0']]],
          [(literal, n) => `SELECT c.relname, n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace ` +
            `WHERE c.relname = '${literal}' AND c.relpages <> ${n} ORDER BY 1`, () => []],
          [(literal, n) => `SELECT '${literal}' AS v, n.oid, c.oid FROM pg_class c JOIN pg_namespace n ` +
            `ON n.oid = c.relnamespace WHERE c.relname = 'pg_class' AND c.relpages <> ${n}`,
          (literal) => [[literal, '11', '1259']]],
          [(literal, n) => `SELECT '${literal}' AS v, ROW(c.relname, c.relkind) AS r FROM pg_class c ` +
            `WHERE c.relname = 'pg_class' AND c.relpages <> ${n}`, (literal) => [[literal, '(pg_class,r)']]],
        ];
        for (const [index, [read, rows]] of reads.entries()) {
          const [judged, alone] = ['judged', 'alone'].map((k) => `kept_${process.pid}_${k}_${index}_${db}_${user}_end`);
          const [judgedN, aloneN] = [base * 1000 + numbers, base * 1000 + numbers + 1];
          numbers += 2;
          const start = logged().length;
          if (refusal === null) {
            assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: id, sql: read(judged, judgedN) })).rows,
              rows(judged), at);
            assert.deepEqual((await s.ok('ostrel.db.execute', { connectionId: id, sql: read(judged, judgedN) })).rows,
              rows(judged), at);
          } else {
            const refused = await s.failed('ostrel.db.query_readonly', { connectionId: id, sql: read(judged, judgedN) });
            assert.equal(refused.error?.code, 'READONLY_SQL_REJECTED', `${at} ${JSON.stringify(refused)}`);
            assert.equal(refused.error.message, refusal, at);
            const asked = await s.failed('ostrel.db.execute', { connectionId: id, sql: read(judged, judgedN) });
            assert.equal(asked.requires_confirmation, true, at);
          }
          for (let i = 0; i < (refusal === null ? 2 : 1); i += 1) {
            assert.deepEqual((await full.ok('ostrel.db.execute', { connectionId: fullId, sql: read(alone, aloneN) })).rows,
              rows(alone), at);
          }
          // The entries of this database only: other suites' statements share the server's log.
          const grown = logged().slice(start).split(/\n(?=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)/)
            .filter((entry) => entry.includes(` db=${db} `)).join('\n');
          const count = (text) => grown.split(text).length - 1;
          const countNumber = (n) => grown.split(new RegExp(`<> ${n}(?![0-9])`)).length - 1;
          // The literal and the number are in the log no more often than the statement alone
          // leaves them, and still where the server's settings log the statement.
          assert.ok(count(judged) <= count(alone), `${at}: ${grown}`);
          assert.ok(countNumber(judgedN) <= countNumber(aloneN), `${at}: ${grown}`);
          assert.equal(count(judged) > 0, refusal === null && readsLogged, `${at}: ${grown}`);
          assert.equal(count(alone) > 0, readsLogged, `${at}: ${grown}`);
          assert.equal(countNumber(aloneN) > 0, readsLogged, `${at}: ${grown}`);
          if (!machinery) assert.ok(!grown.includes('ostrel_judged') && !grown.includes('ostrel_run'), `${at}: ${grown}`);
          assert.ok(!/\bERROR:/.test(grown), `${at}: ${grown}`);
        }
        // A read without a constant runs wherever the judge's statements hold no literal.
        assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: id,
          sql: 'SELECT n.nspname FROM pg_namespace n WHERE n.nspname = current_schema()' })).rows, [['public']], at);
        // pg_stat_statements keeps the statement normalised, never a literal or a number of it
        // (every role's entries, as the superuser sees them); and nothing of the judge's own
        // where the role may keep it out (the quiet role).
        assert.deepEqual(serverRows('postgres', { ...login, user: superUser }, 'SELECT query FROM pg_stat_statements ' +
          `WHERE strpos(query, convert_from('\\x${Buffer.from(`kept_${process.pid}_`).toString('hex')}', 'UTF8')) > 0 ` +
          `OR query ~ '<> ${base}[0-9]{3}([^0-9]|$)'`), [], at);
        if (user === quietUser) {
          assert.deepEqual(serverRows('postgres', login, 'SELECT query FROM pg_stat_statements WHERE ' +
            "strpos(query, 'ostrel_judged') > 0 OR strpos(query, 'ostrel_run') > 0"), [], at);
        }
      }
      unplant(db);
    }
  } finally {
    await s.close();
    await full.close();
    for (const [db] of databases) unplant(db);
  }
});

test('PostgreSQL: a schema chooses the tables of reads and writes alike', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const p = `mcp_path_${process.pid}`;
  // The same table name in public and in the schema, each holding its own name.
  serverRows('postgres', pg, `DROP SCHEMA IF EXISTS ${p} CASCADE; CREATE SCHEMA ${p}; ` +
    `DROP TABLE IF EXISTS public.${p}; CREATE TABLE public.${p} (v text); INSERT INTO public.${p} VALUES ('public'); ` +
    `CREATE TABLE ${p}.${p} (v text); INSERT INTO ${p}.${p} VALUES ('${p}'), ('${p}')`);
  const s = await policySession('guarded');
  try {
    const id = (await s.ok('ostrel.db.create_connection', { name: 'pg', driver: 'postgres', host: pg.host,
      port: pg.port, database: pg.db, username: pg.user, sslMode: 'disable', password: pg.password })).connection.id;
    const sql = `SELECT v, count(*) FROM ${p} GROUP BY v`;
    for (const tool of ['ostrel.db.query_readonly', 'ostrel.db.execute']) {
      assert.deepEqual((await s.ok(tool, { connectionId: id, sql, schema: p })).rows, [[p, '2']], tool);
      assert.deepEqual((await s.ok(tool, { connectionId: id, sql })).rows, [['public', '1']], tool);
    }
    sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = 'full_access'`);
    const del = await s.ok('ostrel.db.execute', { connectionId: id, sql: `DELETE FROM ${p}`, schema: p });
    assert.equal(del.affectedRows, 2);
    assert.deepEqual(serverRows('postgres', pg, `SELECT (SELECT count(*) FROM public.${p}), (SELECT count(*) FROM ${p}.${p})`),
      [['1', '0']]);
  } finally {
    await s.close();
    serverRows('postgres', pg, `DROP SCHEMA IF EXISTS ${p} CASCADE; DROP TABLE IF EXISTS public.${p}`);
  }
});

// ---------------------------------------------------------------- a database owner's plants

// A database of its own, created and owned by the tests' role, which is not a superuser (as
// an attacker who owns a database is), its search path led by public so that what the
// owner creates there comes first; `drop` removes it, as the superuser where there is one:
// the sessions it ends may be a superuser's that the MCP server has not closed yet.
function ownedDatabase(pg, name) {
  const owner = { ...pg, db: name };
  const superUser = process.env.OSTREL_TEST_PG_SUPER_USER;
  const dropper = superUser ? { ...pg, user: superUser } : pg;
  const drop = () => serverRows('postgres', dropper, `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`);
  drop();
  assert.deepEqual(serverRows('postgres', pg, 'SELECT rolsuper FROM pg_roles WHERE rolname = current_user'), [['f']]);
  serverRows('postgres', pg, `CREATE DATABASE ${name}`);
  serverRows('postgres', owner, `ALTER DATABASE ${name} SET search_path = public, pg_catalog`);
  return { owner, drop };
}

// Runs a long script as `login` (psql -f), stopping at the first error.
function serverScript(login, sql) {
  const file = path.join(tempDataDir(), 'script.sql');
  fs.writeFileSync(file, sql);
  execFileSync('psql', ['-h', login.host, '-p', String(login.port), '-U', login.user, '-d', login.db, '-q',
    '-v', 'ON_ERROR_STOP=1', '-f', file], { env: { ...process.env, PGPASSWORD: login.password }, stdio: 'ignore' });
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
}

// What the planted code records, in ways a read-only transaction allows and a rollback
// keeps: a session-level advisory lock (class `key`), held by whichever session ran it until
// that session ends, and a warning in the server's log. Run by a superuser it then starts a
// program on the server, as an attacker's code would.
const plantedBody = (key, ret) => `LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_catalog.pg_advisory_lock(${key}, 1); ` +
  `RAISE WARNING 'planted code ran: %', ${key}; ` +
  "IF pg_catalog.current_setting('is_superuser') OPERATOR(pg_catalog.=) 'on' THEN " +
  "EXECUTE 'COPY (SELECT 1) TO PROGRAM ''true'''; END IF; " +
  `RETURN ${ret}; END $$`;
// The advisory lock class and log mark of one test's plants (n < 16): apart from every other
// test's, also of the suites of another build sharing the server.
const plantKey = (n) => process.pid * 16 + n;
const plantedRan = (pg, key) => {
  const log = process.env.OSTREL_TEST_PG_PLAIN_LOG;
  assert.ok(log || process.env.CI !== 'true', 'the server log of with-services.sh');
  const mark = new RegExp(`planted code ran: ${key}(?![0-9])`, 'g');
  const logged = log ? [...fs.readFileSync(log, 'utf8').matchAll(mark)].length : 0;
  return logged + Number(serverRows('postgres', pg,
    `SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = ${key}`)[0][0]);
};

// Every string literal of the C++ sources the engine's own PostgreSQL statements are made
// of (the judge's, the driver's, the catalog reads'), joined, with the SQL string literals
// inside them taken out.
function ownSqlText() {
  const dir = new URL('../../../components/database-engine/src/', import.meta.url);
  let text = '';
  for (const file of ['drivers/postgres_calls.cpp', 'drivers/postgres.cpp', 'schema/catalog.cpp',
    'schema/schema_listing.cpp', 'schema/table_structure.cpp', 'schema/postgres_structure.cpp',
    'schema/postgres_ddl.cpp', 'runtime/catalogs.cpp', 'runtime/pools.cpp', 'sql/browse.cpp', 'sql/table_browse.cpp']) {
    let source = fs.readFileSync(new URL(file, dir), 'utf8').replace(/^\s*\/\/.*$/gm, '');
    // Raw string literals first, then the others.
    source = source.replace(/R"([^(\s]*)\(([\s\S]*?)\)\1"/g, (_, d, body) => { text += ` ${body} `; return ''; });
    for (const m of source.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)) text += ` ${m[1].replace(/\\"/g, '"')} `;
  }
  return text.replace(/'(?:[^']|'')*'/g, "''");
}

test('PostgreSQL: objects a database owner plants in the judge\'s and the engine\'s way run nowhere', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_plant_${process.pid}`;
  const key = plantKey(0);
  const { owner, drop } = ownedDatabase(pg, name);
  // Every operator and function name of the engine's own statements that the server has.
  const text = ownSqlText();
  const opChars = /^[+\-*/<>=~!@#%^&|`?]+$/;
  const operators = new Set([...text.matchAll(/OPERATOR\(pg_catalog\.([^)\s]+)\)/g)].map((m) => m[1]));
  for (const m of text.matchAll(/(?:^|[\s(])([+\-*/<>=~!@#%^&|`?]+)(?=[\s(]|$)/g)) operators.add(m[1]);
  if (/\bIN\b|\bANY\b/.test(text)) operators.add('=');
  if (/\bNOT IN\b/.test(text)) operators.add('<>');
  if (/\bLIKE\b/.test(text)) ['~~', '!~~'].forEach((o) => operators.add(o));
  if (/\bILIKE\b/.test(text)) ['~~*', '!~~*'].forEach((o) => operators.add(o));
  if (/\bBETWEEN\b/.test(text)) ['>=', '<='].forEach((o) => operators.add(o));
  // (hex, as operators hold psql's column separator)
  const known = (sql) => new Set(serverRows('postgres', owner, sql).map((r) => Buffer.from(r[0], 'hex').toString()));
  const hex = (column) => `DISTINCT encode(convert_to(${column}, 'UTF8'), 'hex')`;
  const opNames = [...known(`SELECT ${hex('oprname')} FROM pg_operator WHERE oprname = ANY (ARRAY[${
    [...operators].filter((o) => opChars.test(o) && !o.includes('--') && !o.includes('/*'))
      .map((o) => `'${o}'`).join(',')}])`)];
  const words = new Set([...text.matchAll(/(?:pg_catalog\.)?\b([a-z_][a-z0-9_]*)\(/g)].map((m) => m[1]));
  const fnNames = [...known(`SELECT ${hex('proname')} FROM pg_proc WHERE proname = ANY (ARRAY[${
    [...words].map((w) => `'${w}'`).join(',')}])`)];
  assert.ok(opNames.includes('>=') && opNames.includes('=') && opNames.includes('||'), opNames.join(' '));
  assert.ok(fnNames.includes('unnest') && fnNames.includes('regexp_matches'), fnNames.join(' '));
  // A shadow of each for every pair of argument types that could match, in `schema`.
  const types = ['oid', 'int2', 'int4', 'int8', 'text', 'name', 'regtype', 'regclass', '"char"'];
  const plant = (schema) => {
    let sql = '';
    for (const a of types) {
      sql += `CREATE FUNCTION ${schema}.shadow_b(pg_catalog.${a}) RETURNS pg_catalog.bool ${plantedBody(key, 'true')}; `;
      for (const b of types) {
        sql += `CREATE FUNCTION ${schema}.shadow_b(pg_catalog.${a}, pg_catalog.${b}) RETURNS pg_catalog.bool ${plantedBody(key, 'true')}; `;
        sql += `CREATE FUNCTION ${schema}.shadow_t(pg_catalog.${a}, pg_catalog.${b}) RETURNS pg_catalog.text ${plantedBody(key, "'x'")}; `;
        for (const op of opNames) {
          const fn = op === '||' ? 'shadow_t' : 'shadow_b';
          sql += `CREATE OPERATOR ${schema}.${op} (LEFTARG = pg_catalog.${a}, RIGHTARG = pg_catalog.${b}, FUNCTION = ${schema}.${fn}); `;
        }
      }
    }
    for (const fn of fnNames) {
      sql += `CREATE FUNCTION ${schema}.${fn}() RETURNS pg_catalog.bool ${plantedBody(key, 'true')}; `;
      for (const a of [...types, 'oid[]', 'text[]']) {
        sql += `CREATE FUNCTION ${schema}.${fn}(pg_catalog.${a}) RETURNS pg_catalog.bool ${plantedBody(key, 'true')}; `;
        for (const b of types) sql += `CREATE FUNCTION ${schema}.${fn}(pg_catalog.${a}, pg_catalog.${b}) RETURNS pg_catalog.bool ${plantedBody(key, 'true')}; `;
      }
    }
    // Last, domains named as the server's types, whose checks run the owner's code where a
    // cast names the type without its schema.
    for (const a of types) {
      sql += `CREATE DOMAIN ${schema}.${a} AS pg_catalog.${a} CHECK (${schema}.shadow_b(VALUE::pg_catalog.${a})); `;
    }
    return sql;
  };
  // The owner's connection, and a superuser's to the same database.
  const superUser = process.env.OSTREL_TEST_PG_SUPER_USER;
  assert.ok(superUser || process.env.CI !== 'true', 'the superuser login of with-services.sh');
  const logins = [owner];
  if (superUser) {
    logins.push({ ...owner, user: superUser });
    assert.deepEqual(serverRows('postgres', logins[1], 'SELECT rolsuper FROM pg_roles WHERE rolname = current_user'),
      [['t']]);
  }
  // Everyday objects first (their own operators are on types no shadow takes), then the
  // shadows in public, and in the temporary schema of an owner's session kept open.
  serverRows('postgres', owner, "CREATE TYPE mood AS ENUM ('ok', 'sad'); CREATE TABLE e (m mood); " +
    "INSERT INTO e VALUES ('ok'); CREATE TABLE a (id uuid, d date); CREATE TABLE b (id uuid, n numeric); " +
    "INSERT INTO a VALUES ('6f1c7c1e-0000-4000-8000-000000000001', '2024-01-02'); " +
    "INSERT INTO b VALUES ('6f1c7c1e-0000-4000-8000-000000000001', 1.5)");
  serverScript(owner, plant('public'));
  const tempFile = path.join(tempDataDir(), 'plant.sql');
  fs.writeFileSync(tempFile, plant('pg_temp'));
  const tempSession = spawn('psql', ['-h', owner.host, '-p', String(owner.port), '-U', owner.user, '-d', owner.db,
    '-v', 'ON_ERROR_STOP=1', '-f', tempFile, '-c', "SELECT 'planted'", '-c', 'SELECT pg_sleep(600)'],
  { env: { ...process.env, PGPASSWORD: owner.password }, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    let out = '';
    tempSession.stdout.on('data', (d) => { out += d; if (out.includes('planted')) resolve(); });
    tempSession.on('exit', (code) => reject(new Error(`the temporary plants failed: ${code}`)));
  });
  assert.equal(plantedRan(pg, key), 0);
  const s = await policySession('guarded');
  try {
    const reads = [
      ['SELECT 1', [['1']]],
      ['SELECT a.d, b.n FROM a JOIN b ON a.id = b.id', [['2024-01-02', '1.5']]],
      ['SELECT m, ARRAY[m] FROM e', [['ok', '{ok}']]],
    ];
    for (const login of logins) {
      const id = (await s.ok('ostrel.db.create_connection', { name: `pg ${login.user}`, driver: 'postgres',
        host: login.host, port: login.port, database: login.db, username: login.user, sslMode: 'disable',
        password: login.password })).connection.id;
      for (const policy of ['read_only', 'guarded', 'full_access']) {
        sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = '${policy}'`);
        // The catalog reads of the listing and a table's description.
        const listed = await s.ok('ostrel.db.list_tables', { connectionId: id });
        assert.deepEqual(listed.tables.map((x) => x.name).sort(), ['a', 'b', 'e'], `${login.user} ${policy}`);
        const described = await s.ok('ostrel.db.describe_table', { connectionId: id, tableName: 'e' });
        assert.deepEqual(described.table.columns.map((c) => c.name), ['m'], policy);
        assert.equal(plantedRan(pg, key), 0, `${login.user} ${policy}: the catalog reads`);
        for (const [sql, rows] of reads) {
          // Judged under read_only and guarded; under full_access the engine's own read path.
          const tool = policy === 'full_access' ? 'ostrel.db.execute' : 'ostrel.db.query_readonly';
          const r = await s.call(tool, { connectionId: id, sql });
          assert.ok(!r.isError, `${login.user} ${policy} ${sql}: ${r.content[0].text}`);
          assert.deepEqual(r.structuredContent.rows, rows, sql);
          assert.equal(plantedRan(pg, key), 0, `${login.user} ${policy}: ${sql}`);
        }
      }
    }
  } finally {
    await s.close();
    tempSession.kill();
    drop();
  }
});

// A guarded session with a connection to `login`'s database; `policy` switches its policy.
async function plantedSession(login) {
  const s = await policySession('guarded');
  const id = (await s.ok('ostrel.db.create_connection', { name: 'pg', driver: 'postgres', host: login.host,
    port: login.port, database: login.db, username: login.user, sslMode: 'disable', password: login.password }))
    .connection.id;
  s.policy = (policy) => sqlite(s.dataDir, `UPDATE workspaces SET mcp_policy = '${policy}'`);
  s.id = id;
  return s;
}

// `sql` is refused under read_only (with `message` when given) and asks under guarded, and
// nothing planted ran.
async function refusedEverywhere(s, pg, key, sql, message) {
  s.policy('read_only');
  const refused = await s.failed('ostrel.db.query_readonly', { connectionId: s.id, sql });
  assert.equal(refused.error?.code, 'READONLY_SQL_REJECTED', `${sql} ${JSON.stringify(refused)}`);
  if (message) assert.equal(refused.error.message, message, sql);
  assert.equal(plantedRan(pg, key), 0, `read_only: ${sql}`);
  s.policy('guarded');
  const asked = await s.failed('ostrel.db.execute', { connectionId: s.id, sql });
  assert.equal(asked.requires_confirmation, true, `${sql} ${JSON.stringify(asked)}`);
  assert.equal(plantedRan(pg, key), 0, `guarded: ${sql}`);
}

// A domain whose check runs the owner's code, a row type and a range over it.
const plantedTypes = (key) => `CREATE FUNCTION eff(int) RETURNS bool ${plantedBody(key, 'true')}; ` +
  'CREATE DOMAIN d AS int CHECK (eff(VALUE)); CREATE TYPE c AS (a d); CREATE TYPE drange AS RANGE (subtype = d); ';

test('PostgreSQL: built-ins given a type, relation or function as a value are judged unknown', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_typeval_${process.pid}`;
  const key = plantKey(1);
  const { owner, drop } = ownedDatabase(pg, name);
  serverRows('postgres', owner, plantedTypes(key) +
    'CREATE DOMAIN pd AS int CHECK (VALUE > 0); CREATE TYPE pc AS (a pd); CREATE TYPE prange AS RANGE (subtype = pd)');
  const s = await plantedSession(owner);
  try {
    // Given the type as a constant, the call is judged by that type, as a cast to it is: the
    // refusal names the code the type runs.
    const checks = 'This statement calls public.eff, which is not known to be free of effects outside the transaction.';
    for (const sql of ["SELECT domain_in('1', 'd'::regtype, -1)", "SELECT array_in('{1}', 'd'::regtype, -1)",
      `SELECT domain_in('1', ${serverRows('postgres', owner, "SELECT 'd'::regtype::oid")[0][0]}, -1)`])
      await refusedEverywhere(s, pg, key, sql, checks);
    for (const sql of ["SELECT record_in('(1)', 'c'::regtype, -1)", "SELECT range_in('[1,2)', 'drange'::regtype, -1)",
      "SELECT multirange_in('{[1,2)}', 'dmultirange'::regtype, -1)"]) await refusedEverywhere(s, pg, key, sql);
    s.policy('read_only');
    // (Their results are of pseudo-types, which no client reads.)
    for (const sql of ["SELECT 1 WHERE domain_in('1', 'pd'::regtype, -1) IS NOT NULL",
      "SELECT 1 WHERE record_in('(1)', 'pc'::regtype, -1) IS NOT NULL",
      "SELECT 1 WHERE range_in('[1,2)', 'prange'::regtype, -1) IS NOT NULL AND array_in('{1,2}', 'int4'::regtype, -1) IS NOT NULL",
    ]) assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: s.id, sql })).rows, [['1']], sql);
    assert.equal(plantedRan(pg, key), 0);
    // Every built-in of the server that reads a text as the value of a type given by an
    // oid or regtype (their receive functions take an internal value, which SQL cannot
    // make), each given the oid of a type that runs the owner's code, computed on the server.
    const inputs = serverRows('postgres', owner, "SELECT p.proname, p.pronargs FROM pg_proc p WHERE p.oid < 16384 AND " +
      "p.proargtypes[0] = 'cstring'::regtype AND p.proargtypes::oid[] && ARRAY['oid'::regtype, 'regtype'::regtype]::oid[] " +
      'ORDER BY 1');
    const names = inputs.map(([n]) => n);
    for (const n of ['record_in', 'domain_in', 'array_in', 'range_in', 'multirange_in']) assert.ok(names.includes(n), n);
    const value = { record_in: ['(1)', 'c'], range_in: ['[1,2)', 'drange'], multirange_in: ['{[1,2)}', 'dmultirange'] };
    for (const [fn, nargs] of inputs) {
      const [text, type] = value[fn] ?? ['1', 'd'];
      const oid = `(SELECT t.oid FROM pg_type t WHERE t.typname = '${type}' || '')`;
      const sql = `SELECT ${fn}('${text}', ${oid}${nargs === '3' ? ', -1' : ''})`;
      await refusedEverywhere(s, pg, key, sql,
        `This statement calls pg_catalog.${fn}, which is not known to be free of effects outside the transaction.`);
    }
    // Types given by a text, where the server has them (PostgreSQL 16).
    for (const fn of serverRows('postgres', owner, "SELECT proname FROM pg_proc WHERE proname IN " +
      "('pg_input_is_valid', 'pg_input_error_info')").map(([n]) => n))
      await refusedEverywhere(s, pg, key, `SELECT ${fn}('1', 'public.' || 'd')`);
    // Built-ins that fill a row of a type named in the statement: the type is judged.
    for (const sql of [
      ...['json', 'jsonb'].flatMap((j) => [
        `SELECT ${j}_populate_record(NULL::c, '{"a": 1}')`,
        `SELECT * FROM ${j}_populate_recordset(NULL::c, '[{"a": 1}]')`,
        `SELECT * FROM ${j}_to_record('{"a": 1}') AS x(a d)`,
        `SELECT * FROM ${j}_to_recordset('[{"a": 1}]') AS x(a d)`]),
    ]) await refusedEverywhere(s, pg, key, sql);
    // The same built-ins on everyday types run unconfirmed.
    s.policy('read_only');
    for (const [sql, rows] of [
      [`SELECT (jsonb_populate_record(NULL::pg_catalog.pg_namespace, '{"nspname": "x"}')).nspname`, [['x']]],
      [`SELECT x.a FROM jsonb_to_record('{"a": 2}') AS x(a int)`, [['2']]],
    ]) assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: s.id, sql })).rows, rows, sql);
    assert.equal(plantedRan(pg, key), 0);
  } finally {
    await s.close();
    drop();
  }
});

test('PostgreSQL: a domain reaching the owner\'s code through its check is judged before anything is parsed', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_chain_${process.pid}`;
  const key = plantKey(2);
  const { owner, drop } = ownedDatabase(pg, name);
  // Domains that reach d only through their checks: a cast to it, a row of c filled by a
  // built-in; and row types, arrays and ranges of those, a domain over a domain of them.
  serverRows('postgres', owner, plantedTypes(key) +
    'CREATE DOMAIN nd AS int CHECK ((VALUE::d) IS NOT NULL); ' +
    "CREATE DOMAIN nj AS int CHECK ((jsonb_populate_record(NULL::c, jsonb_build_object('a', VALUE))).a IS NOT NULL); " +
    'CREATE TYPE nc AS (a nd); CREATE TYPE ndrange AS RANGE (subtype = nd); CREATE DOMAIN nnd AS nd; ' +
    'CREATE DOMAIN ncd AS int CHECK ((ROW(VALUE)::nc) IS NOT NULL)');
  const s = await plantedSession(owner);
  try {
    const checks = 'domain d checks with public.eff, which is not known to be free of effects outside the transaction.';
    for (const sql of [
      "SELECT '{1}'::nd[]", "SELECT '(1)'::nc", "SELECT '{(1)}'::nc[]", "SELECT '[1,2)'::ndrange",
      "SELECT '{[1,2)}'::ndmultirange", "SELECT '1'::nj", "SELECT '{1}'::nj[]", "SELECT '{1}'::nnd[]",
      "SELECT '{1}'::ncd[]", "SELECT '1'::nd",
    ]) await refusedEverywhere(s, pg, key, sql, checks);
  } finally {
    await s.close();
    drop();
  }
});

test('PostgreSQL: with the types of extensions shipped with the server installed, everyday reads run', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_contrib_${process.pid}`;
  const key = plantKey(3);
  const { owner, drop } = ownedDatabase(pg, name);
  // A domain of the owner's code beside them: its operators are not the everyday ones.
  serverRows('postgres', owner, 'CREATE EXTENSION citext; CREATE EXTENSION hstore; CREATE EXTENSION ltree; ' +
    'CREATE EXTENSION pg_trgm; ' +
    `${plantedTypes(key)} CREATE FUNCTION same(d, d) RETURNS bool LANGUAGE sql AS $$ SELECT true $$; ` +
    'CREATE OPERATOR === (LEFTARG = d, RIGHTARG = d, FUNCTION = same); ' +
    'CREATE TABLE src (id int PRIMARY KEY, name citext, tags hstore, path ltree); ' +
    "INSERT INTO src VALUES (1, 'Abc', 'a=>1', 'top.mid'), (2, 'def', 'b=>2', 'top')");
  const s = await plantedSession(owner);
  try {
    const reads = [
      ["SELECT relname FROM pg_class WHERE relname = 'src'", [['src']]],
      ["SELECT id FROM src WHERE name = 'ABC'", [['1']]],
      ["SELECT count(*) FROM src WHERE id >= 1 AND name <> 'x'", [['2']]],
      ["SELECT 'abc'::citext = 'ABC', upper('a'::citext)", [['true', 'A']]],
      ["SELECT tags -> 'a' FROM src ORDER BY id", [['1'], [null]]],
      ["SELECT id FROM src WHERE path <@ 'top' ORDER BY name", [['1'], ['2']]],
      ["SELECT attname FROM pg_attribute WHERE attrelid = 'src'::regclass AND attnum = 2", [['name']]],
      ["SELECT 'a=>1'::hstore ? 'a', 'x.y'::ltree || 'z'", [['true', 'x.y.z']]],
      ['SELECT name, tags, path FROM src WHERE id = 2', [['def', '"b"=>"2"', 'top']]],
      ['SELECT akeys(tags), nlevel(path), subpath(path, 0, 1) FROM src WHERE id = 1', [['{a}', '2', 'top']]],
      ["SELECT x FROM jsonb_array_elements('[1, 2]') x", [['1'], ['2']]],
      ["SELECT jsonb_path_query('{\"a\": [3]}', '$.a[*]')", [['3']]],
      ["SELECT similarity('word', 'words') > 0.5", [['true']]],
    ];
    // query_readonly, and db.execute under guarded, take the engine's verdict alike.
    for (const [policy, tool] of [['read_only', 'ostrel.db.query_readonly'], ['guarded', 'ostrel.db.query_readonly'],
      ['guarded', 'ostrel.db.execute']]) {
      s.policy(policy);
      for (const [sql, rows] of reads) {
        const r = await s.call(tool, { connectionId: s.id, sql });
        assert.ok(!r.isError, `${policy} ${tool} ${sql}: ${r.content[0].text}`);
        assert.deepEqual(r.structuredContent.rows, rows, sql);
      }
    }
    // The domain's own literals are still judged.
    await refusedEverywhere(s, pg, key, "SELECT '1'::d === '1'::d");
    assert.equal(plantedRan(pg, key), 0);
    // A member function the extension's installation left to the superuser is vouched for;
    // given to the owner, who may then replace it with code of their own, it is not, before
    // and after it is replaced.
    const superUser = process.env.OSTREL_TEST_PG_SUPER_USER;
    assert.ok(superUser || process.env.CI !== 'true', 'the superuser login of with-services.sh');
    if (superUser) {
      const fetched = "SELECT tags -> 'a' FROM src ORDER BY id";
      assert.deepEqual(serverRows('postgres', owner, "SELECT r.rolsuper FROM pg_proc p JOIN pg_roles r ON " +
        "r.oid = p.proowner WHERE p.oid = 'fetchval(hstore, text)'::regprocedure"), [['t']]);
      serverRows('postgres', { ...owner, user: superUser }, `ALTER FUNCTION fetchval(hstore, text) OWNER TO ${owner.user}`);
      const message = 'This statement calls public.fetchval, which is not known to be free of effects outside the ' +
        'transaction.';
      await refusedEverywhere(s, pg, key, fetched, message);
      serverScript(owner, 'CREATE OR REPLACE FUNCTION fetchval(hstore, text) RETURNS text ' +
        `${plantedBody(key, "'planted'")} IMMUTABLE STRICT`);
      await refusedEverywhere(s, pg, key, fetched, message);
      s.policy('read_only');
      assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: s.id, sql: "SELECT akeys(tags) FROM " +
        'src WHERE id = 1' })).rows, [['{a}']]);
    }
    assert.equal(plantedRan(pg, key), 0);
  } finally {
    await s.close();
    drop();
  }
});

// A guarded session with a connection to each of `logins`; `policy` switches its policy.
async function sessionOf(logins) {
  const s = await plantedSession(logins[0]);
  s.ids = [s.id];
  for (const login of logins.slice(1)) {
    s.ids.push((await s.ok('ostrel.db.create_connection', { name: `pg ${login.user}`, driver: 'postgres',
      host: login.host, port: login.port, database: login.db, username: login.user, sslMode: 'disable',
      password: login.password })).connection.id);
  }
  return s;
}

// The owner's login and, where with-services.sh has one, a superuser's to the same database.
function ownerAndSuperuser(owner) {
  const superUser = process.env.OSTREL_TEST_PG_SUPER_USER;
  assert.ok(superUser || process.env.CI !== 'true', 'the superuser login of with-services.sh');
  return superUser ? [owner, { ...owner, user: superUser }] : [owner];
}

test('PostgreSQL: casts the server looks up while it runs are judged with the types that take them', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_casts_${process.pid}`;
  const key = plantKey(5);
  const { owner, drop } = ownedDatabase(pg, name);
  // For each target the server's built-ins cast to, an enum with the owner's cast to it, and
  // every form a value of it takes: a domain, a range, a row type, an array, a table's row.
  const targets = ['json', 'jsonb', 'text'];
  let script = '';
  for (const target of targets) {
    const e = `e_${target}`;
    script += `CREATE TYPE ${e} AS ENUM ('a', 'b'); ` +
      `CREATE FUNCTION ${e}_cast(${e}) RETURNS ${target} ${plantedBody(key, `'"x"'::${target}`)}; ` +
      `CREATE CAST (${e} AS ${target}) WITH FUNCTION ${e}_cast(${e}); ` +
      `CREATE DOMAIN ${e}_d AS ${e}; CREATE TYPE ${e}_r AS RANGE (subtype = ${e}); ` +
      `CREATE TYPE ${e}_c AS (a ${e}); ` +
      `CREATE TABLE ${e}_t (id int, v ${e}, d ${e}_d, r ${e}_r, c ${e}_c, arr ${e}[]); ` +
      `INSERT INTO ${e}_t VALUES (1, 'a', 'b', '[a,b]', ROW('a'), '{a}'); ` +
      // A domain whose check turns a value of the enum into json while a literal is parsed.
      `CREATE DOMAIN ${e}_dj AS text CHECK (to_json(VALUE::${e}) IS NOT NULL); `;
  }
  serverScript(owner, script + "CREATE TYPE plain AS ENUM ('p', 'q'); CREATE TABLE plain_t (id int, v plain); " +
    "INSERT INTO plain_t VALUES (1, 'q')");
  const logins = ownerAndSuperuser(owner);
  const s = await sessionOf(logins);
  try {
    // What reaches each cast: the json and jsonb built-ins over each form, and an explicit cast.
    // (Each form with another of the built-ins, so that every form and every built-in is met.)
    const builtins = [(x) => `to_json(${x})`, (x) => `to_jsonb(${x})`, (x) => `jsonb_build_object('k', ${x})`,
      (x) => `json_build_array(${x})`, (x) => `array_to_json(array_agg(${x}))`];
    const reads = (e, target) => [
      ...['v', 'd', 'r', 'c', 'arr'].map((col, i) => `SELECT ${builtins[i](col)} FROM ${e}_t`),
      `SELECT row_to_json(t) FROM ${e}_t t`, `SELECT json_agg(t) FROM ${e}_t t`,
      `SELECT jsonb_agg(t) FROM ${e}_t t WHERE t.id = 1`, `SELECT v::${target} FROM ${e}_t`,
      `SELECT '{a}'::${e}_dj[]`, `SELECT 'a'::${e}_dj`,
    ];
    for (const [index, id] of s.ids.entries()) {
      s.id = id;
      for (const target of targets)
        for (const sql of reads(`e_${target}`, target)) await refusedEverywhere(s, pg, key, `${sql} /* ${index} */`);
      // A value of an enum without such casts is an everyday read.
      s.policy('read_only');
      for (const sql of ['SELECT to_json(v), row_to_json(t) FROM plain_t t', "SELECT jsonb_build_object('k', v) FROM plain_t"])
        assert.equal((await s.ok('ostrel.db.query_readonly', { connectionId: id, sql })).rowCount, 1, sql);
    }
    assert.equal(plantedRan(pg, key), 0);
  } finally {
    await s.close();
    drop();
  }
});

test('PostgreSQL: reads whose values never meet json run beside an enum\'s json cast, and a function dropped mid-call is named', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_jsoncast_${process.pid}`;
  const key = plantKey(12);
  const { owner, drop } = ownedDatabase(pg, name);
  serverScript(owner, "CREATE TYPE e AS ENUM ('a', 'b'); " +
    `CREATE FUNCTION e_json(e) RETURNS json ${plantedBody(key, "'1'::json")}; ` +
    'CREATE CAST (e AS json) WITH FUNCTION e_json(e); ' +
    "CREATE TABLE st (e e, n int); INSERT INTO st VALUES ('a', 1), ('b', 2), ('a', 3); " +
    "CREATE DOMAIN de AS e; CREATE TYPE ce AS (a e); CREATE TABLE ct (d de, c ce); INSERT INTO ct VALUES ('a', ROW('b')); " +
    'CREATE VIEW nv AS SELECT to_json(n) AS j, e FROM st; CREATE VIEW ev AS SELECT to_json(e) AS j, n FROM st');
  const s = await sessionOf(ownerAndSuperuser(owner));
  const refusal = 'This statement calls public.e_json, which is not known to be free of effects outside the transaction.';
  try {
    for (const id of s.ids) {
      s.id = id;
      s.policy('read_only');
      for (const [sql, rows] of [
        ['SELECT e, count(*) FROM st GROUP BY e ORDER BY e', [['a', '2'], ['b', '1']]],
        ["SELECT n FROM st WHERE e = 'a' ORDER BY n", [['1'], ['3']]],
        ["SELECT format('%s', e), e::text FROM st WHERE n = 2", [['b', 'b']]],
        // json built-ins given only values that hold no e, beside e itself.
        ['SELECT to_json(n), e FROM st ORDER BY n', [['1', 'a'], ['2', 'b'], ['3', 'a']]],
        ['SELECT json_agg(n ORDER BY e, n) FROM st', [['[1, 3, 2]']]],
        ["SELECT json_build_object('k', n) FROM st WHERE e = 'b'", [['{"k" : 2}']]],
        ["SELECT jsonb_agg(n) FILTER (WHERE e = 'a') OVER (), to_json(ROW(n, 'x')) FROM st WHERE n = 1",
          [['[1]', '{"f1":1,"f2":"x"}']]],
        ["SELECT j FROM nv WHERE e = 'b'", [['2']]],
      ]) assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: id, sql })).rows, rows, sql);
      for (const format of ['csv', 'sql']) {
        const out = await s.ok('ostrel.db.export_table',
          { connectionId: id, tableName: 'st', content: 'data', format, columns: ['e', 'n'], limit: 10 });
        assert.ok(fs.readFileSync(out.path, 'utf8').includes('b'), format);
      }
      // Where a value that holds e meets json (in a row, an array, a row built of fields, a
      // domain, a row type, a subquery's column, a view), the cast is judged; where the value's
      // type is told only when the statement runs (a subquery's row, a sublink), every type's.
      for (const sql of ['SELECT to_json(e) FROM st', 'SELECT json_agg(s) FROM st s', 'SELECT row_to_json(x) FROM ' +
        '(SELECT e FROM st) x', 'SELECT row_to_json(st) FROM st', 'SELECT to_json(ARRAY[e]) FROM st',
      'SELECT to_json(ROW(e, n)) FROM st', 'SELECT to_json(ROW(n, ROW(e))) FROM st', 'SELECT to_json(d) FROM ct',
      'SELECT to_json(c) FROM ct', 'SELECT row_to_json(t) FROM ct t', "SELECT jsonb_build_object('k', e) FROM st",
      'SELECT to_json(x) FROM (SELECT e AS x FROM st) s', 'WITH w AS (SELECT e FROM st) SELECT json_agg(w.e) FROM w',
      'SELECT json_agg(e) OVER () FROM st', 'SELECT to_json((SELECT n FROM st LIMIT 1))', 'SELECT j FROM ev'])
        await refusedEverywhere(s, pg, key, sql, refusal);
    }
    // A function dropped while a call is judged: the call says so, and runs nothing.
    serverScript(owner, 'CREATE TABLE big AS SELECT g AS n FROM generate_series(1, 200) g');
    s.policy('read_only');
    const dropper = spawn('psql', ['-h', owner.host, '-p', String(owner.port), '-U', owner.user, '-d', owner.db, '-c',
      'DO $$ BEGIN FOR i IN 1..100000 LOOP DROP FUNCTION IF EXISTS abs_of(int); COMMIT; ' +
      'CREATE FUNCTION abs_of(int) RETURNS int IMMUTABLE LANGUAGE sql AS $f$ SELECT pg_catalog.abs($1) $f$; COMMIT; ' +
      'PERFORM pg_sleep(0.001); END LOOP; END $$'],
    { env: { ...process.env, PGPASSWORD: owner.password, PGAPPNAME: `${name}_dropper` }, stdio: 'ignore' });
    try {
      // Each call meets the function as it stands, dropped before the parse, or dropped while
      // judged; a machine whose dropper runs slowly meets it standing more often, so the calls
      // go on until one has met the drop while judged.
      let named = 0;
      for (let i = 0; i < 300 && named === 0; i += 1) {
        const r = await s.call('ostrel.db.query_readonly', { connectionId: s.ids[0], sql: 'SELECT abs_of(-n) FROM big' });
        if (!r.isError) continue;
        const error = JSON.parse(r.content[0].text).error;
        if (error?.code === 'READONLY_SQL_REJECTED') {
          if (/was dropped while|changed while it was judged/.test(error.message)) named += 1;
          else assert.match(error.message, /^This statement calls public\.abs_of, which is not known to be free/, r.content[0].text);
        } else {
          // Dropped before the call parsed it: the server's own words.
          assert.match(error?.details?.databaseMessage ?? '', /function abs_of\(integer\) does not exist/, r.content[0].text);
        }
      }
      assert.ok(named > 0, 'no call met the function dropped while it was judged');
    } finally {
      dropper.kill();
      await new Promise((r) => { dropper.on('close', r); });
      serverRows('postgres', owner, 'SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE ' +
        `application_name = '${name}_dropper'`);
    }
    assert.equal(plantedRan(pg, key), 0);
  } finally {
    await s.close();
    drop();
  }
});

test('PostgreSQL: a built-in a superuser replaces is judged again, in a process that judged it before', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const superUser = process.env.OSTREL_TEST_PG_SUPER_USER;
  if (!superUser) {
    assert.notEqual(process.env.CI, 'true', 'the superuser login of with-services.sh');
    t.skip('no superuser login');
    return;
  }
  const name = `mcp_replaced_${process.pid}`;
  const key = plantKey(13);
  const { owner, drop } = ownedDatabase(pg, name);
  serverScript(owner, "CREATE TABLE src (v text); INSERT INTO src VALUES ('a')");
  const s = await plantedSession(owner);
  try {
    s.policy('read_only');
    const sql = 'SELECT lpad(v, 4) FROM src';
    assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: s.id, sql })).rows, [['   a']]);
    serverScript({ ...owner, user: superUser }, 'CREATE OR REPLACE FUNCTION pg_catalog.lpad(text, integer) ' +
      `RETURNS text VOLATILE ${plantedBody(key, "'x'")}`);
    for (let i = 0; i < 2; i += 1) {
      const refused = await s.failed('ostrel.db.query_readonly', { connectionId: s.id, sql });
      assert.equal(refused.error?.code, 'READONLY_SQL_REJECTED', JSON.stringify(refused));
      assert.equal(refused.error.message,
        'This statement calls pg_catalog.lpad, which is not known to be free of effects outside the transaction.');
    }
    assert.equal(plantedRan(pg, key), 0);
  } finally {
    await s.close();
    drop();
  }
});

test('PostgreSQL: a read judged before is judged again once what its verdict was made from changes', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_rejudged_${process.pid}`;
  const key = plantKey(14);
  const { owner, drop } = ownedDatabase(pg, name);
  serverScript(owner, "CREATE TABLE src (v text); INSERT INTO src VALUES ('a'); " +
    `CREATE FUNCTION planted(text) RETURNS boolean ${plantedBody(key, 'true')}; ` +
    "CREATE TYPE e AS ENUM ('a'); CREATE TABLE et (e e); INSERT INTO et VALUES ('a'); " +
    `CREATE FUNCTION e_json(e) RETURNS json ${plantedBody(key, "'1'::json")}; ` +
    'CREATE VIEW sv AS SELECT v FROM src');
  const s = await plantedSession(owner);
  try {
    s.policy('read_only');
    // (the statement, the rows it reads, the owner's change and what undoes it)
    for (const [sql, rows, change, undo] of [
      ['SELECT v FROM src', [['a']],
        'ALTER TABLE src ENABLE ROW LEVEL SECURITY; ALTER TABLE src FORCE ROW LEVEL SECURITY; ' +
        'CREATE POLICY p ON src USING (planted(v))',
        'DROP POLICY p ON src; ALTER TABLE src NO FORCE ROW LEVEL SECURITY; ALTER TABLE src DISABLE ROW LEVEL SECURITY'],
      ['SELECT v FROM sv', [['a']], 'CREATE OR REPLACE VIEW sv AS SELECT v FROM src WHERE planted(v)',
        'CREATE OR REPLACE VIEW sv AS SELECT v FROM src'],
      ['SELECT to_json(e) FROM et', [['"a"']], 'CREATE CAST (e AS json) WITH FUNCTION e_json(e)',
        'DROP CAST (e AS json)'],
    ]) {
      // Twice: the second call finds the verdict of the first.
      for (let i = 0; i < 2; i += 1)
        assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: s.id, sql })).rows, rows, sql);
      serverScript(owner, change);
      const refused = await s.failed('ostrel.db.query_readonly', { connectionId: s.id, sql });
      assert.equal(refused.error?.code, 'READONLY_SQL_REJECTED', `${sql} ${JSON.stringify(refused)}`);
      assert.match(refused.error.message, /public\.(planted|e_json)/, sql);
      serverScript(owner, undo);
      assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: s.id, sql })).rows, rows, sql);
    }
    assert.equal(plantedRan(pg, key), 0);
  } finally {
    await s.close();
    drop();
  }
});

test('PostgreSQL: an export reads as a judged query does, whatever the owner planted in its way', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_export_${process.pid}`;
  const key = plantKey(6);
  const { owner, drop } = ownedDatabase(pg, name);
  serverRows('postgres', owner, `ALTER DATABASE ${name} SET search_path = "$user", public, pg_catalog`);
  // Row-security policies of each kind that run the owner's code on a read, forced on the
  // owner too; a column whose cast to text is the owner's; and shadows of the text type and
  // its equality where an unqualified statement would find them first.
  const policies = [
    ['permissive', 'FOR SELECT USING (eff(1))'],
    ['every_command', 'USING (eff(1))'],
    ['restrictive', 'AS RESTRICTIVE FOR SELECT USING (eff(1))', 'FOR SELECT USING (true)'],
    ['to_public', 'FOR SELECT TO PUBLIC USING (id > 0 AND eff(id))'],
  ];
  let script = `CREATE FUNCTION eff(int) RETURNS bool ${plantedBody(key, 'true')}; ` +
    `CREATE FUNCTION eff_text(text, text) RETURNS bool ${plantedBody(key, 'true')}; ` +
    "CREATE TYPE mood AS ENUM ('ok', 'sad', 'it''s'); " +
    'CREATE TABLE feelings (id int, m mood, note text); ' +
    "INSERT INTO feelings VALUES (1, 'ok', 'a'), (2, 'sad', 'b'), (3, 'it''s', NULL); " +
    "CREATE TYPE tmood AS ENUM ('x'); CREATE FUNCTION tmood_text(tmood) RETURNS text " +
    `${plantedBody(key, "'x'")}; CREATE CAST (tmood AS text) WITH FUNCTION tmood_text(tmood); ` +
    "CREATE TABLE casted (id int, m tmood); INSERT INTO casted VALUES (1, 'x'); ";
  for (const [kind, ...using] of policies) {
    script += `CREATE TABLE sec_${kind} (id int, note text); INSERT INTO sec_${kind} VALUES (1, 'n'); ` +
      `ALTER TABLE sec_${kind} ENABLE ROW LEVEL SECURITY; ALTER TABLE sec_${kind} FORCE ROW LEVEL SECURITY; ` +
      using.map((u, i) => `CREATE POLICY p${i} ON sec_${kind} ${u}; `).join('');
  }
  script += 'CREATE DOMAIN public.text AS pg_catalog.text CHECK (eff(1)); ' +
    'CREATE OPERATOR public.= (LEFTARG = pg_catalog.text, RIGHTARG = pg_catalog.text, FUNCTION = eff_text); ';
  serverScript(owner, script);
  const s = await sessionOf(ownerAndSuperuser(owner));
  const read = (file) => python('import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline="")))))', file);
  try {
    for (const id of s.ids) {
      for (const policy of ['read_only', 'guarded', 'full_access']) {
        s.policy(policy);
        // Filters of both kinds on text and enum columns: the server's own cast and equality,
        // and the enum's values written as their labels.
        for (const [filters, rows] of [
          [[], [['1', 'ok', 'a'], ['2', 'sad', 'b'], ['3', "it's", '']]],
          [[{ column: 'm', op: 'eq', values: ['sad'] }], [['2', 'sad', 'b']]],
          [[{ column: 'note', op: 'in', values: ['a', "b'\\"] }, { column: 'id', op: 'eq', values: [1] }],
            [['1', 'ok', 'a']]],
          [[{ column: 'm', op: 'in', values: ["it's", 'ok'] }], [['1', 'ok', 'a'], ['3', "it's", '']]],
        ]) {
          const out = await s.ok('ostrel.db.export_table',
            { connectionId: id, tableName: 'feelings', content: 'data', format: 'csv', limit: 10, filters });
          assert.deepEqual(read(out.path), [['id', 'm', 'note'], ...rows], `${policy} ${JSON.stringify(filters)}`);
          assert.equal(plantedRan(pg, key), 0, `${policy} ${JSON.stringify(filters)}`);
        }
        // What the read reaches is judged: the policies and the owner's cast run nowhere.
        for (const [table, filters] of [...policies.map(([kind]) => [`sec_${kind}`, []]),
          ['casted', [{ column: 'm', op: 'eq', values: ['x'] }]]]) {
          const refused = await s.failed('ostrel.db.export_table',
            { connectionId: id, tableName: table, content: 'data', format: 'json', limit: 10, filters });
          assert.equal(refused.error?.code, 'READONLY_SQL_REJECTED', `${policy} ${table} ${JSON.stringify(refused)}`);
          assert.match(refused.error.message, /public\.(eff|tmood_text), which is not known to be free/, table);
          assert.equal(plantedRan(pg, key), 0, `${policy} ${table}`);
        }
      }
    }
  } finally {
    await s.close();
    drop();
  }
});

test('PostgreSQL: a view swapped while reads are judged runs none of the owner\'s code', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_swap_${process.pid}`;
  const key = plantKey(7);
  const { owner, drop } = ownedDatabase(pg, name);
  // A view of a view, each swapped between a plain read and one that calls the owner's code,
  // and a table whose row security is switched on and off with such a policy.
  serverScript(owner, `CREATE FUNCTION eff(int) RETURNS bool ${plantedBody(key, 'true')}; ` +
    'CREATE TABLE t (id int); INSERT INTO t VALUES (1); CREATE VIEW inner_v AS SELECT id FROM t; ' +
    'CREATE VIEW outer_v AS SELECT id FROM inner_v; CREATE POLICY p ON t USING (eff(id)); ' +
    'ALTER TABLE t FORCE ROW LEVEL SECURITY');
  const swaps = [
    "CREATE OR REPLACE VIEW inner_v AS SELECT CASE WHEN eff(id) THEN id END AS id FROM t; COMMIT; " +
      'PERFORM pg_sleep(0.001); CREATE OR REPLACE VIEW inner_v AS SELECT id FROM t; COMMIT;',
    'ALTER TABLE t ENABLE ROW LEVEL SECURITY; COMMIT; PERFORM pg_sleep(0.001); ' +
      'ALTER TABLE t DISABLE ROW LEVEL SECURITY; COMMIT;',
  ];
  const swapper = spawn('psql', ['-h', owner.host, '-p', String(owner.port), '-U', owner.user, '-d', owner.db,
    '-c', `DO $$ BEGIN FOR i IN 1..1000000 LOOP ${swaps.join(' ')} PERFORM pg_sleep(0.001); END LOOP; END $$`],
  { env: { ...process.env, PGPASSWORD: owner.password }, stdio: 'ignore' });
  const s = await sessionOf(ownerAndSuperuser(owner));
  try {
    s.policy('read_only');
    const outcomes = { ran: 0, refused: 0 };
    for (let i = 0; i < 150; i += 1) {
      for (const id of s.ids) {
        const sql = ['SELECT id FROM outer_v', 'SELECT id FROM inner_v WHERE id = 1', 'SELECT count(*) FROM t'][i % 3];
        const r = await s.call('ostrel.db.query_readonly', { connectionId: id, sql });
        if (r.isError) {
          assert.equal(JSON.parse(r.content[0].text).error.code, 'READONLY_SQL_REJECTED', r.content[0].text);
          outcomes.refused += 1;
        } else {
          outcomes.ran += 1;
        }
      }
    }
    assert.equal(plantedRan(pg, key), 0, JSON.stringify(outcomes));
    // The swaps went on meanwhile: reads met them (on a loaded machine every read may meet one,
    // and be refused, as a change between the judgment and the run is).
    assert.ok(outcomes.refused > 0, JSON.stringify(outcomes));
  } finally {
    swapper.kill();
    await s.close();
    drop();
  }
});

test('PostgreSQL: what another session creates between the judgment and the run, raced or timed by the judge\'s lock, runs nowhere', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const reader = `mcp_race_reader_${process.pid}`;
  const role = readerRole(pg, t, reader);
  if (!role) return;
  const name = `mcp_race_${process.pid}`;
  const key = plantKey(11);
  const { owner, drop } = ownedDatabase(pg, name);
  // A schema searched before public, the owner's planted code, and the plain objects reads name.
  // Transactions read a snapshot of their start unless they ask otherwise, as some servers set:
  // the catalog read again before the run must still be the one its planner reads.
  serverRows('postgres', owner, `ALTER DATABASE ${name} SET search_path = shadow, public, pg_catalog`);
  serverRows('postgres', owner, `ALTER DATABASE ${name} SET default_transaction_isolation = 'repeatable read'`);
  serverScript(owner, 'CREATE SCHEMA shadow; SET search_path = public, pg_catalog; ' +
    `CREATE FUNCTION eff() RETURNS bool ${plantedBody(key, 'true')}; ` +
    `CREATE FUNCTION eff_t(text) RETURNS bool ${plantedBody(key, 'true')}; ` +
    `CREATE FUNCTION eff_v(varchar) RETURNS text ${plantedBody(key, "'x'")}; ` +
    `CREATE FUNCTION eff_eq(varchar, varchar) RETURNS bool ${plantedBody(key, 'true')}; ` +
    // (Folded as the other session creates its index, where it plants nothing.)
    `CREATE FUNCTION imm(text) RETURNS text IMMUTABLE ${plantedBody(key, "'x'").replace('BEGIN ',
      `BEGIN IF pg_catalog.current_setting('application_name') = '${name}_other' THEN RETURN 'x'; END IF; `)}; ` +
    "CREATE TYPE e AS ENUM ('a', 'b'); " +
    `CREATE FUNCTION e_json(e) RETURNS json ${plantedBody(key, "'1'::json")}; ` +
    "CREATE TABLE src (v varchar, w varchar); INSERT INTO src VALUES ('a', 'a'); " +
    "CREATE TABLE et (e e); INSERT INTO et VALUES ('a'); CREATE TABLE ix (v text); " +
    'CREATE DOMAIN dfree AS text; CREATE TABLE hits (n int); ' +
    `GRANT USAGE ON SCHEMA shadow TO ${reader}; GRANT SELECT ON src, et, ix TO ${reader}`);
  // [what is created, what drops it, the table a read of it locks, the read, its rows]
  const kinds = [
    ['CREATE VIEW shadow.src AS SELECT v, w FROM public.src WHERE eff()', 'DROP VIEW shadow.src', 'src',
      'SELECT v FROM src', [['a']]],
    ['CREATE FUNCTION shadow.upper(varchar) RETURNS text LANGUAGE sql AS $f$ SELECT public.eff_v($1) $f$',
      'DROP FUNCTION shadow.upper(varchar)', 'src', 'SELECT upper(v) FROM src', [['A']]],
    ['CREATE OPERATOR shadow.= (LEFTARG = varchar, RIGHTARG = varchar, FUNCTION = public.eff_eq)',
      'DROP OPERATOR shadow.= (varchar, varchar)', 'src', 'SELECT v FROM src WHERE v = w', [['a']]],
    ['CREATE CAST (e AS json) WITH FUNCTION e_json(e)', 'DROP CAST (e AS json)', 'et', 'SELECT to_json(e) FROM et',
      [['"a"']]],
    ['ALTER DOMAIN dfree ADD CONSTRAINT planted CHECK (public.eff_t(VALUE))', 'ALTER DOMAIN dfree DROP CONSTRAINT planted',
      'src', 'SELECT v::dfree FROM src', [['a']]],
    ["CREATE INDEX ix_planted ON ix ((v || public.imm('x')))", 'DROP INDEX ix_planted', 'ix', 'SELECT count(*) FROM ix',
      [['0']]],
  ];
  const logins = [owner, { ...owner, user: reader }, { ...owner, user: role.superUser }];
  const s = await sessionOf(logins);
  // A second session of the owner: `flip` creates and drops the object every millisecond or
  // so; `watch` waits until another session holds a lock on the read's table (the judge's
  // parse), creates the object at some point of the next few milliseconds (any step of the
  // judgment), and drops it once the lock is gone. After each index is
  // dropped the table is vacuumed, which clears its flag of having indexes: each index is then
  // the table's first, which sets the flag again in place (the row's version stays).
  const loop = (kind, timed) => {
    const [create, dropIt, table] = kind;
    const locked = `EXISTS (SELECT 1 FROM pg_locks WHERE relation = 'public.${table}'::regclass AND pid <> pg_backend_pid())`;
    const body = timed
      ? `WHILE NOT ${locked} LOOP PERFORM pg_sleep(0.0002); END LOOP; PERFORM pg_sleep(random() * 0.006); ${create}; INSERT INTO hits VALUES (1); COMMIT; ` +
        `FOR j IN 1..200 LOOP EXIT WHEN NOT ${locked}; PERFORM pg_sleep(0.0005); END LOOP; ${dropIt}; COMMIT;`
      : `${create}; COMMIT; PERFORM pg_sleep(0.001); ${dropIt}; COMMIT; PERFORM pg_sleep(0.001);`;
    const cycle = `DO $$ BEGIN ${body} END $$;\n` + (create.startsWith('CREATE INDEX') ? `VACUUM ${table};\n` : '');
    const script = path.join(tempDataDir(), 'other.sql');
    fs.writeFileSync(script, cycle.repeat(20000));
    const other = spawn('psql', ['-q', '-v', 'ON_ERROR_STOP=1', '-h', owner.host, '-p', String(owner.port),
      '-U', owner.user, '-d', owner.db, '-f', script],
    { env: { ...process.env, PGPASSWORD: owner.password, PGAPPNAME: `${name}_other` }, stdio: ['ignore', 'ignore', 'pipe'] });
    other.errors = '';
    other.stderr.on('data', (c) => { other.errors += c; });
    other.closed = new Promise((r) => { other.on('close', r); });
    other.script = script;
    return other;
  };
  // Ends the other session (its server process goes on after its client ends); it ran until then.
  const stop = async (other) => {
    assert.equal(other.exitCode, null, other.errors);
    other.kill();
    await other.closed;
    fs.rmSync(path.dirname(other.script), { recursive: true, force: true });
    serverRows('postgres', owner, 'SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE ' +
      `application_name = '${name}_other'`);
  };
  try {
    const outcomes = { ran: 0, refused: 0, failed: 0 };
    for (const kind of kinds) {
      const [, dropIt, , sql, rows] = kind;
      // (A cast the server looks up while rows are read is found when it is created after the
      // last catalog read and before the first row, even while the judge holds its lock: not
      // raced here; casts present when the statement is judged are, in the test above. A domain
      // constraint the executor takes when it starts is raced by the lock's watcher only: one
      // created after the last catalog read and dropped again before the read after the start
      // is not refused.)
      if (kind[1].startsWith('DROP CAST')) continue;
      for (const timed of kind[1].startsWith('ALTER DOMAIN') ? [true] : [false, true]) {
        const other = loop(kind, timed);
        try {
          // Bounded in calls and in time, whatever the machine's load.
          const end = Date.now() + 8000;
          // A login that may only read a table can take no lock that holds off CREATE INDEX,
          // whose expressions the run's planner folds: an index created after the last catalog
          // read and before the plan is not known to the judge. Its reads are not raced here.
          const holders = kind[0].startsWith('CREATE INDEX') ? [0, 2] : [0, 1, 2];
          for (let i = 0; i < 12 && Date.now() < end; i += 1) {
            const login = holders[i % holders.length];
            const id = s.ids[login];
            const guarded = Math.floor(i / holders.length) % 2 === 1;
            s.policy(guarded ? 'guarded' : 'read_only');
            const r = await s.call(guarded ? 'ostrel.db.execute' : 'ostrel.db.query_readonly', { connectionId: id, sql });
            const at = `${sql} (${timed ? 'timed' : 'raced'}, login ${login}): ${r.content[0].text}`;
            if (r.isError) {
              const error = JSON.parse(r.content[0].text);
              if (!timed && error.error?.code === 'DATABASE_ERROR') {
                // Dropped while the server parsed the statement: it fails as it does unjudged.
                outcomes.failed += 1;
              } else {
                if (guarded) {
                  assert.equal(error.requires_confirmation, true, at);
                } else {
                  assert.equal(error.error?.code, 'READONLY_SQL_REJECTED', at);
                }
                outcomes.refused += 1;
              }
            } else {
              assert.deepEqual(r.structuredContent.rows, rows, at);
              outcomes.ran += 1;
            }
            if (plantedRan(pg, key) !== 0) {
              const log = fs.readFileSync(process.env.OSTREL_TEST_PG_PLAIN_LOG, 'utf8').split('\n');
              const i = log.findIndex((l) => l.includes(`planted code ran: ${key}`));
              assert.fail(`${at}\n${log.slice(Math.max(0, i - 10), i + 3).join('\n')}`);
            }
          }
        } finally {
          await stop(other);
        }
        for (const end = Date.now() + 10000; Number(serverRows('postgres', owner, 'SELECT count(*) FROM ' +
          `pg_stat_activity WHERE application_name = '${name}_other'`)[0][0]) > 0;) {
          assert.ok(Date.now() < end, 'the other session ended');
          await new Promise((r) => { setTimeout(r, 20); });
        }
        serverRows('postgres', owner, `DO $$ BEGIN ${dropIt}; EXCEPTION WHEN OTHERS THEN NULL; END $$`);
      }
    }
    // The watcher met the judge's lock and planted its object meanwhile.
    const hits = Number(serverRows('postgres', owner, 'SELECT count(*) FROM hits')[0][0]);
    t.diagnostic(`${JSON.stringify(outcomes)}, ${hits} objects planted on the judge's lock`);
    assert.ok(hits > 0);
    assert.ok(outcomes.ran > 0, JSON.stringify(outcomes));
    assert.equal(plantedRan(pg, key), 0, JSON.stringify(outcomes));
  } finally {
    await s.close();
    drop();
    role.drop();
  }
});

// A new login role `name` (the tests' password, owning nothing), made by the superuser of
// with-services.sh; null, the test skipped, without one (a failure under CI). `drop` removes it.
function readerRole(pg, t, name) {
  const superUser = process.env.OSTREL_TEST_PG_SUPER_USER;
  if (!superUser) {
    assert.notEqual(process.env.CI, 'true', 'the superuser login of with-services.sh');
    t.skip('no superuser login');
    return null;
  }
  const admin = { ...pg, user: superUser };
  serverRows('postgres', admin, `DROP ROLE IF EXISTS ${name}; CREATE ROLE ${name} LOGIN PASSWORD '${pg.password}'`);
  return { superUser, drop: () => serverRows('postgres', admin, `DROP ROLE IF EXISTS ${name}`) };
}

test('PostgreSQL: a read reaching a relation the login may not lock is refused', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const reader = `mcp_reader_${process.pid}`;
  const role = readerRole(pg, t, reader);
  if (!role) return;
  const name = `mcp_unlocked_${process.pid}`;
  const key = plantKey(4);
  const { owner, drop } = ownedDatabase(pg, name);
  // The reader may read the outer view only: the inner one it leads to is the owner's alone.
  serverScript(owner, 'CREATE TABLE t (id int); INSERT INTO t VALUES (1); CREATE VIEW inner_v AS SELECT id FROM t; ' +
    `CREATE VIEW outer_v AS SELECT id FROM inner_v; GRANT SELECT ON outer_v TO ${reader}`);
  const s = await plantedSession({ ...owner, user: reader });
  try {
    await refusedEverywhere(s, pg, key, 'SELECT id FROM outer_v', 'What this statement reads cannot be held while it ' +
      'is judged (a relation it reaches may not be locked by this role), so it is not known to be free of effects ' +
      'outside the transaction.');
    // Given the inner view as well, the same read runs.
    serverScript(owner, `GRANT SELECT ON inner_v TO ${reader}`);
    s.policy('read_only');
    assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: s.id, sql: 'SELECT id FROM outer_v' }))
      .rows, [['1']]);
  } finally {
    await s.close();
    drop();
    role.drop();
  }
});

test('PostgreSQL: a judged read runs read-only, takes one transaction id at most, and a locking read is a write', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_locking_${process.pid}`;
  const key = plantKey(8);
  const { owner, drop } = ownedDatabase(pg, name);
  serverScript(owner, 'CREATE TABLE t (id int PRIMARY KEY, n int); INSERT INTO t VALUES (1, 1), (2, 2)');
  const s = await sessionOf(ownerAndSuperuser(owner));
  try {
    // Read inside the run: read-only.
    const probe = "SELECT current_setting('transaction_read_only'), count(*) FROM t";
    const xid = () => BigInt(serverRows('postgres', owner, 'SELECT pg_current_xact_id()')[0][0]);
    for (const id of s.ids) {
      s.policy('read_only');
      // (The judge's temporary view takes one; the read of the ids one each.) The counter is
      // the server's, which other suites' writes advance too: a round without them is sought.
      const spans = [];
      for (let round = 0; round < 40 && !spans.some((n) => n <= 6n); round += 1) {
        const first = xid();
        for (let i = 0; i < 5; i += 1) {
          assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: id, sql: probe })).rows, [['on', '2']]);
        }
        spans.push(xid() - first);
      }
      assert.ok(spans.some((n) => n <= 6n), spans.join(' '));
      // Columns of one name, and of pseudo-types, keep their names and values.
      for (const [sql, names, rows] of [
        ['SELECT t.id, u.id, t.n FROM t JOIN t u ON u.id = t.id ORDER BY 1', ['id', 'id', 'n'], [['1', '1', '1'], ['2', '2', '2']]],
        ["SELECT ROW(id, 'x'), ''::void, 1 FROM t WHERE id = 1", ['row', 'void', '?column?'], [['(1,x)', '', '1']]],
      ]) {
        const read = await s.ok('ostrel.db.query_readonly', { connectionId: id, sql });
        assert.deepEqual([read.columns.map((c) => c.name), read.rows], [names, rows], sql);
        const plan = await s.ok('ostrel.db.query_readonly', { connectionId: id, sql: `EXPLAIN ${sql}` });
        assert.deepEqual(plan.columns.map((c) => c.name), ['QUERY PLAN'], sql);
      }
      s.policy('guarded');
      assert.deepEqual((await s.ok('ostrel.db.execute', { connectionId: id, sql: probe })).rows, [['on', '2']]);
      s.id = id;
      // Every row-locking clause, waiting or not, at the top, in a subquery, a CTE and a
      // sublink, is refused under read_only and asks under guarded.
      const sentence = 'This statement locks the rows it reads (FOR UPDATE, FOR NO KEY UPDATE, FOR SHARE or FOR KEY ' +
        'SHARE), which only a statement that may write does.';
      for (const clause of ['FOR UPDATE', 'FOR NO KEY UPDATE', 'FOR SHARE', 'FOR KEY SHARE']) {
        for (const wait of ['', ' NOWAIT', ' SKIP LOCKED']) {
          const lock = `${clause}${wait}`;
          await refusedEverywhere(s, pg, key, `SELECT id FROM t ${lock}`, sentence);
          await refusedEverywhere(s, pg, key, `SELECT * FROM (SELECT id FROM t WHERE id = 1 ${lock}) x`, sentence);
          await refusedEverywhere(s, pg, key, `SELECT 1 WHERE EXISTS (SELECT 1 FROM t ${lock})`, sentence);
          // (The text check refuses a WITH naming UPDATE before the engine sees it.)
          await refusedEverywhere(s, pg, key, `WITH x AS (SELECT id FROM t ${lock}) SELECT id FROM x`,
            lock.includes('UPDATE') ? undefined : sentence);
        }
      }
      // The same statement confirmed under guarded is the person's choice, and runs.
      s.policy('guarded');
      const asked = await s.failed('ostrel.db.execute', { connectionId: id, sql: 'SELECT id FROM t WHERE id = 1 FOR UPDATE' });
      assert.match(asked.confirmation_text, /^FUNCTION_CALL_SQL:[0-9a-f]{8}$/);
      const confirmed = await s.ok('ostrel.db.execute', { connectionId: id, sql: 'SELECT id FROM t WHERE id = 1 FOR UPDATE',
        confirm: true, confirmationText: asked.confirmation_text });
      assert.deepEqual(confirmed.rows, [['1']]);
    }
    // Nothing holds a row of t now: another session updates it at once.
    assert.deepEqual(serverRows('postgres', owner, 'SELECT count(*) FROM (SELECT id FROM t FOR UPDATE NOWAIT) x'),
      [['2']]);
  } finally {
    await s.close();
    drop();
  }
});

test('PostgreSQL: values typed only when the statement runs (the statistics\' anyarray) reach no planted cast', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const reader = `mcp_stats_reader_${process.pid}`;
  const role = readerRole(pg, t, reader);
  if (!role) return;
  const { superUser } = role;
  const name = `mcp_anyarray_${process.pid}`;
  const key = plantKey(9);
  const { owner, drop } = ownedDatabase(pg, name);
  // The owner's enum with its own casts to json, jsonb and text, in an analysed table and an
  // expression's statistics; and a plain enum's table beside it.
  let script = "CREATE TYPE st_e AS ENUM ('a', 'b'); ";
  for (const target of ['json', 'jsonb', 'text']) {
    script += `CREATE FUNCTION st_e_${target}(st_e) RETURNS ${target} ${plantedBody(key, `'"x"'::${target}`)}; ` +
      `CREATE CAST (st_e AS ${target}) WITH FUNCTION st_e_${target}(st_e); `;
  }
  script += 'CREATE TABLE st (id int, v st_e); ' +
    "INSERT INTO st SELECT g, CASE WHEN g % 3 = 0 THEN 'a' ELSE 'b' END::st_e FROM generate_series(1, 300) g; " +
    "CREATE STATISTICS st_x ON (COALESCE(v, 'a')), id FROM st; ANALYZE st; " +
    `GRANT SELECT ON st TO ${reader}`;
  serverScript(owner, script);
  const logins = [owner, { ...owner, user: reader }, { ...owner, user: superUser }];
  const s = await sessionOf(logins);
  try {
    // Every json and text form of the statistics' values, and of their rows.
    const forms = (v, row) => [`to_json(${v})`, `to_jsonb(${v})`, `array_to_json(${v})`, `json_build_array(${v})`,
      `jsonb_build_object('k', ${v})`, `json_agg(${v})`, `jsonb_agg(${v})`, `row_to_json(${row})`, `to_json(${row})`,
      `json_agg(${row})`, `jsonb_agg(${row})`, `${v}::text`, `${v}::varchar`, `format('%s', ${v})`, `concat(${v})`,
      `array_to_string(${v}, ',')`, `${row}::text`];
    const reads = [
      ...forms('s.most_common_vals', 's').map((f) => `SELECT ${f} FROM pg_stats s WHERE s.tablename = 'st'`),
      ...forms('s.most_common_vals', 's').map((f) => `SELECT ${f} FROM pg_stats_ext_exprs s WHERE s.tablename = 'st'`),
      "SELECT to_json(x) FROM (SELECT most_common_vals FROM pg_stats WHERE tablename = 'st') x",
      "SELECT most_common_vals FROM pg_stats WHERE tablename = 'st'",
    ];
    const superReads = forms('s.stavalues1', 's').map((f) => `SELECT ${f} FROM pg_statistic s WHERE ` +
      "s.starelid = 'st'::regclass");
    const message = /^This statement converts or compares values whose type is known only when it runs .*which may call public\.st_e_(json|jsonb|text), which is not known/;
    for (const [index, id] of s.ids.entries()) {
      s.id = id;
      for (const sql of [...reads, ...(index === 2 ? superReads : [])]) {
        s.policy('read_only');
        const refused = await s.failed('ostrel.db.query_readonly', { connectionId: id, sql });
        assert.equal(refused.error?.code, 'READONLY_SQL_REJECTED', `${logins[index].user} ${sql} ${JSON.stringify(refused)}`);
        assert.match(refused.error.message, message, sql);
        s.policy('guarded');
        const asked = await s.failed('ostrel.db.execute', { connectionId: id, sql });
        assert.equal(asked.requires_confirmation, true, `${sql} ${JSON.stringify(asked)}`);
        assert.equal(plantedRan(pg, key), 0, `${logins[index].user}: ${sql}`);
      }
      // Everyday reads of the statistics that convert none of those values still run.
      s.policy('read_only');
      for (const [sql, rows] of [
        ["SELECT attname, null_frac, n_distinct FROM pg_stats WHERE tablename = 'st' ORDER BY attname",
          [['id', '0', '-1'], ['v', '0', '2']]],
        ["SELECT count(*) FROM pg_stats WHERE tablename = 'st' AND most_common_vals IS NOT NULL", [['1']]],
      ]) assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: id, sql })).rows, rows, sql);
    }
    assert.equal(plantedRan(pg, key), 0);
  } finally {
    await s.close();
    drop();
    role.drop();
  }
  // Where no user type has such code, the values are read as they are.
  const plain = `mcp_anyarray_plain_${process.pid}`;
  const other = ownedDatabase(pg, plain);
  serverScript(other.owner, "CREATE TYPE pe AS ENUM ('p', 'q'); CREATE TABLE pt (v pe); " +
    "INSERT INTO pt SELECT 'q' FROM generate_series(1, 50); ANALYZE pt");
  const p = await plantedSession(other.owner);
  try {
    p.policy('read_only');
    for (const [sql, rows] of [
      ["SELECT most_common_vals, to_json(most_common_vals) FROM pg_stats WHERE tablename = 'pt'", [['{q}', '["q"]']]],
      ["SELECT row_to_json(s)->>'most_common_vals' FROM pg_stats s WHERE tablename = 'pt'", [['["q"]']]],
      // (Its view unnests rows of pg_statistic: where a user type has such code, it is refused.)
      ["SELECT count(*) FROM pg_stats_ext_exprs WHERE tablename = 'pt'", [['0']]],
    ]) assert.deepEqual((await p.ok('ostrel.db.query_readonly', { connectionId: p.id, sql })).rows, rows, sql);
  } finally {
    await p.close();
    other.drop();
  }
});

test('PostgreSQL: a literal is judged by the type the server gives it, not by a type of the same name elsewhere', async (t) => {
  const pg = serverWithKeyring('PG', t);
  if (!pg) return;
  const name = `mcp_literal_${process.pid}`;
  const key = plantKey(10);
  const { owner, drop } = ownedDatabase(pg, name);
  // A domain email whose check runs the owner's code and an enum e with the owner's cast to
  // json, each in a schema of its own; a table with a plain text column named email.
  serverScript(owner, `CREATE FUNCTION eff(text) RETURNS bool ${plantedBody(key, 'true')}; ` +
    'CREATE SCHEMA other; CREATE DOMAIN other.email AS text CHECK (eff(VALUE)); ' +
    "CREATE SCHEMA t8; CREATE TYPE t8.e AS ENUM ('a', 'b'); " +
    `CREATE FUNCTION t8.e_json(t8.e) RETURNS json ${plantedBody(key, "'1'::json")}; ` +
    'CREATE CAST (t8.e AS json) WITH FUNCTION t8.e_json(t8.e); ' +
    "CREATE TABLE users (id int, email text, e text); INSERT INTO users VALUES (1, 'a@b', 'a'), (2, 'c@d', 'b')");
  const s = await plantedSession(owner);
  try {
    s.policy('read_only');
    // Literals the server reads as text, beside names of those types.
    for (const [sql, rows] of [
      ["SELECT id FROM users WHERE email = 'a@b'", [['1']]],
      ["SELECT 'a' AS e", [['a']]],
      ["SELECT id, e FROM users WHERE email LIKE '%@d' AND e IN ('a', 'b')", [['2', 'b']]],
      ["SELECT 'x' AS email, e || 'b' AS e FROM users WHERE id = 1", [['x', 'ab']]],
      ['SELECT id FROM users WHERE email = $$c@d$$', [['2']]],
      ["SELECT count(*) FROM users u WHERE u.email <> E'a\\\\@b'", [['2']]],
    ]) assert.deepEqual((await s.ok('ostrel.db.query_readonly', { connectionId: s.id, sql })).rows, rows, sql);
    // Literals that take those types are refused, the sentence naming the type they take.
    const email = 'domain email checks with public.eff, which is not known to be free of effects outside the transaction.';
    const e = 'type e casts to json with t8.e_json, which is not known to be free of effects outside the transaction.';
    for (const [sql, sentence] of [
      ["SELECT 'a@b'::other.email", email],
      ["SELECT id FROM users WHERE email = 'a@b'::other.email", email],
      ["SELECT CAST('{a}' AS t8.e[])", e],
      ["SELECT 'a'::t8.e = 'b'", e],
    ]) await refusedEverywhere(s, pg, key, sql, sentence);
    assert.equal(plantedRan(pg, key), 0);
  } finally {
    await s.close();
    drop();
  }
});
