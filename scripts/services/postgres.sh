#!/usr/bin/env bash
# Sourced by scripts/with-services.sh: two PostgreSQL 15 servers on loopback, one with TLS
# (certificate of the test CA) and one without, each with a SCRAM password user that owns
# a test database. Exports:
#   OSTREL_TEST_PG_HOST, OSTREL_TEST_PG_PORT (TLS), OSTREL_TEST_PG_PLAIN_PORT (no TLS),
#   OSTREL_TEST_PG_USER, OSTREL_TEST_PG_PASSWORD, OSTREL_TEST_PG_DB,
#   OSTREL_TEST_PG_PLAIN_LOG (the log file of the server without TLS, default log settings),
#   OSTREL_TEST_PG_QUIET_USER (a role with the same password, granted SET on the log and
#   statistics settings, on the server without TLS),
#   OSTREL_TEST_PG_SUPER_USER (a superuser with the same password, on the server without TLS),
#   OSTREL_TEST_PG_READER_USER (a role with the same password that owns nothing and may set
#   none of those settings, on the server without TLS),
#   OSTREL_TEST_TLS_CA, OSTREL_TEST_TLS_WRONG_CA.
# The server without TLS loads pg_stat_statements (tracking no utility statements unless a
# database says otherwise) and has the databases ostrel_kept_{none,ddl,mod,all,duration,
# sample,prod,nested,plain} of the tests' user, each with pg_stat_statements installed and
# its own log and statistics settings (below).

# shellcheck source=scripts/test-tls.sh
source "$(dirname "${BASH_SOURCE[0]}")/../test-tls.sh"

pg_service_start() {
  local bin=/usr/lib/postgresql/15/bin
  if [[ ! -x "$bin/postgres" ]]; then
    echo "with-services: PostgreSQL 15 is not installed (scripts/packages.sh test)" >&2
    return 0
  fi
  local root="$services_dir/postgres"
  mkdir -p "$root"
  # The server refuses to run as root: run it as nobody, in folders nobody owns.
  local -a as_owner=()
  if [[ $(id -u) -eq 0 ]]; then
    chmod 711 "$services_dir"
    chown nobody: "$root"
    as_owner=(runuser -u nobody --)
  fi
  local password user=ostrel db=ostrel_test
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  printf '%s\n' "$password" >"$root/pwfile"
  chmod 644 "$root/pwfile"

  "${as_owner[@]}" "$bin/initdb" -D "$root/tls" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 --no-sync >"$root/initdb.log" 2>&1 || {
    cat "$root/initdb.log" >&2
    return 1
  }
  cp "$tls_dir/server.pem" "$root/tls/server.crt"
  cp "$tls_dir/server.key" "$root/tls/server.key"
  [[ $(id -u) -eq 0 ]] && chown nobody: "$root/tls/server.crt" "$root/tls/server.key"
  chmod 600 "$root/tls/server.key"
  "${as_owner[@]}" cp -a "$root/tls" "$root/plain"

  local tls_port plain_port
  tls_port=$(free_loopback_port)
  plain_port=$(free_loopback_port)
  local name port ssl
  for name in tls plain; do
    if [[ $name == tls ]]; then port=$tls_port ssl=on; else port=$plain_port ssl=off; fi
    cat >>"$root/$name/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$root/$name'
ssl = $ssl
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 60
logging_collector = off
CONF
    if [[ $name == plain ]]; then
      cat >>"$root/$name/postgresql.conf" <<CONF
shared_preload_libraries = 'pg_stat_statements'
pg_stat_statements.track_utility = off
# Each entry names its database: a test reading the log takes its own database's entries.
log_line_prefix = '%m [%p] db=%d '
CONF
    fi
    "${as_owner[@]}" "$bin/pg_ctl" -D "$root/$name" -l "$root/$name.log" -w -t 30 -s start || {
      cat "$root/$name.log" >&2
      return 1
    }
    stop_hooks+=("${as_owner[*]} $bin/pg_ctl -D '$root/$name' -m immediate -s stop >/dev/null 2>&1")
    "${as_owner[@]}" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$root/$name" -p "$port" -U postgres -d postgres \
      -v user="$user" -v password="$password" -v db="$db" >/dev/null <<'SQL' || return 1
SET password_encryption = 'scram-sha-256';
-- Not a superuser: tests that need a database of their own (planting objects as its owner
-- would) create it.
CREATE ROLE :"user" LOGIN CREATEDB PASSWORD :'password';
CREATE DATABASE :"db" OWNER :"user";
SQL
    [[ $name == plain ]] || continue
    "${as_owner[@]}" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$root/$name" -p "$port" -U postgres -d postgres \
      -v user="$user" -v password="$password" >/dev/null <<'SQL' || return 1
SET password_encryption = 'scram-sha-256';
CREATE ROLE ostrel_quiet LOGIN PASSWORD :'password';
-- A superuser login, as a connection of a server's administrator would be.
CREATE ROLE ostrel_super LOGIN SUPERUSER PASSWORD :'password';
-- A login that only reads, as a reporting account would.
CREATE ROLE ostrel_reader LOGIN PASSWORD :'password';
GRANT SET ON PARAMETER log_statement, log_min_duration_statement, log_min_duration_sample,
  log_transaction_sample_rate, pg_stat_statements.track TO ostrel_quiet;
-- ostrel_kept_<name>: the settings of each, pg_stat_statements installed.
CREATE TEMPORARY TABLE kept (name text, setting text, value text);
INSERT INTO kept VALUES ('none', 'pg_stat_statements.track_utility', 'on'), ('ddl', 'log_statement', 'ddl'),
  ('mod', 'log_statement', 'mod'), ('all', 'log_statement', 'all'), ('all', 'pg_stat_statements.track_utility', 'on'),
  ('duration', 'log_min_duration_statement', '0'), ('sample', 'log_transaction_sample_rate', '1'),
  -- The settings of an everyday production server.
  ('prod', 'log_statement', 'ddl'), ('prod', 'log_min_duration_statement', '1s'),
  ('prod', 'pg_stat_statements.track_utility', 'on'),
  -- Nested statements tracked, utility statements too: their text is kept as it is.
  ('nested', 'pg_stat_statements.track', 'all'), ('nested', 'pg_stat_statements.track_utility', 'on'),
  -- The server's own settings.
  ('plain', 'pg_stat_statements.track_utility', 'off');
SELECT format('CREATE DATABASE %I OWNER %I', 'ostrel_kept_' || name, :'user') FROM kept GROUP BY name \gexec
SELECT format('ALTER DATABASE %I SET %s = %L', 'ostrel_kept_' || name, setting, value) FROM kept \gexec
SQL
    local kept
    for kept in none ddl mod all duration sample prod nested plain; do
      "${as_owner[@]}" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$root/$name" -p "$port" -U postgres \
        -d "ostrel_kept_$kept" -c 'CREATE EXTENSION pg_stat_statements' >/dev/null || return 1
    done
  done

  export OSTREL_TEST_PG_HOST=127.0.0.1
  export OSTREL_TEST_PG_PORT=$tls_port
  export OSTREL_TEST_PG_PLAIN_PORT=$plain_port
  export OSTREL_TEST_PG_USER=$user
  export OSTREL_TEST_PG_PASSWORD=$password
  export OSTREL_TEST_PG_DB=$db
  export OSTREL_TEST_PG_PLAIN_LOG=$root/plain.log
  export OSTREL_TEST_PG_QUIET_USER=ostrel_quiet
  export OSTREL_TEST_PG_SUPER_USER=ostrel_super
  export OSTREL_TEST_PG_READER_USER=ostrel_reader
  # The server's own client programs first: Debian's psql is a Perl wrapper that picks a
  # cluster, and starting it costs four times the client itself in every test that calls it.
  export PATH="$bin:$PATH"
}

pg_service_start || echo "with-services: PostgreSQL did not start" >&2
unset -f pg_service_start
