#!/usr/bin/env bash
# Sourced by scripts/with-services.sh: two MariaDB 10.11 servers on loopback, one with TLS
# (certificate of the test CA) and one without, each with a test database, a user with a
# native password and, when the plugin loads, a user with an ed25519 password. Exports:
#   OSTREL_TEST_MYSQL_HOST, OSTREL_TEST_MYSQL_PORT (TLS), OSTREL_TEST_MYSQL_PLAIN_PORT (no TLS),
#   OSTREL_TEST_MYSQL_USER, OSTREL_TEST_MYSQL_PASSWORD (native password),
#   OSTREL_TEST_MYSQL_ED25519_USER (absent without the plugin), OSTREL_TEST_MYSQL_DB,
#   OSTREL_TEST_MYSQL_BASE_DIR (a bootstrapped data folder without users, for servers of a
#   test's own, started from a copy of it),
#   OSTREL_TEST_TLS_CA, OSTREL_TEST_TLS_WRONG_CA.

# shellcheck source=scripts/test-tls.sh
source "$(dirname "${BASH_SOURCE[0]}")/../test-tls.sh"

mariadb_service_start() {
  if ! command -v mariadbd >/dev/null && [[ ! -x /usr/sbin/mariadbd ]]; then
    echo "with-services: MariaDB is not installed (scripts/packages.sh test)" >&2
    return 0
  fi
  local mariadbd=/usr/sbin/mariadbd
  local root="$services_dir/mariadb"
  mkdir -p "$root"
  local -a owner=()
  local owner_name
  owner_name=$(id -un)
  if [[ $(id -u) -eq 0 ]]; then
    chmod 711 "$services_dir"
    owner_name=mysql
    getent passwd mysql >/dev/null || owner_name=nobody
    owner=(--user="$owner_name")
  fi
  local password user=ostrel db=ostrel_test ed_user=ostrel_ed
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  local root_password
  root_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')

  local ed_plugin=0
  [[ -e /usr/lib/mysql/plugin/auth_ed25519.so ]] && ed_plugin=1
  # The system tables only (no help tables, GIS procedures or sys schema: mariadb-install-db
  # takes seconds longer for them). The users are made at start-up (init.sql): the
  # bootstrap runs without grant tables.
  local share=/usr/share/mysql
  # Each server has a temporary folder of its own: bootstraps that run at once elsewhere on the
  # machine would otherwise meet on the names of their temporary tables in the shared one.
  mkdir -p "$root/base" "$root/tmp-base" "$root/tmp-tls" "$root/tmp-plain"
  if [[ $(id -u) -eq 0 ]]; then chown "$owner_name": "$root" "$root/base" "$root"/tmp-*; fi
  {
    echo "CREATE DATABASE IF NOT EXISTS mysql;"
    echo "USE mysql;"
    echo "SET @auth_root_socket=NULL;"
    cat "$share/mysql_system_tables.sql" "$share/mysql_performance_tables.sql" "$share/mysql_system_tables_data.sql"
  } | "$mariadbd" --no-defaults "${owner[@]}" --datadir="$root/base" --tmpdir="$root/tmp-base" --bootstrap --skip-name-resolve \
    --innodb-log-file-size=8M --innodb-buffer-pool-size=16M >"$root/install.log" 2>&1 || {
    cat "$root/install.log" >&2
    return 1
  }
  {
    echo "CREATE DATABASE IF NOT EXISTS $db;"
    echo "CREATE USER IF NOT EXISTS '$user'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('$password');"
    echo "GRANT ALL ON $db.* TO '$user'@'%';"
    if ((ed_plugin)); then
      echo "CREATE USER IF NOT EXISTS '$ed_user'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('$password');"
      echo "GRANT ALL ON $db.* TO '$ed_user'@'%';"
    fi
    echo "ALTER USER 'root'@'localhost' IDENTIFIED BY '$root_password';"
  } >"$root/init.sql"
  cp "$tls_dir/server.pem" "$tls_dir/server.key" "$root/"
  chmod 600 "$root/server.key"
  if [[ $(id -u) -eq 0 ]]; then chown -R "$owner_name": "$root"; fi
  chmod 600 "$root/init.sql"

  local tls_port plain_port name port
  tls_port=$(free_loopback_port)
  plain_port=$(free_loopback_port)
  local -A pids=()
  for name in tls plain; do
    cp -a "$root/base" "$root/$name"
    local -a args=(--no-defaults "${owner[@]}" --datadir="$root/$name" --tmpdir="$root/tmp-$name" --socket="$root/$name.sock"
      --pid-file="$root/$name.pid" --log-error="$root/$name.err" --bind-address=127.0.0.1
      --skip-name-resolve --skip-log-bin --innodb-buffer-pool-size=16M --innodb-log-file-size=8M
      --innodb-flush-log-at-trx-commit=0 --max-connections=80 --init-file="$root/init.sql")
    ((ed_plugin)) && args+=(--plugin-load-add=auth_ed25519)
    if [[ $name == tls ]]; then
      port=$tls_port
      args+=(--ssl-cert="$root/server.pem" --ssl-key="$root/server.key")
    else
      port=$plain_port
      args+=(--skip-ssl)
    fi
    args+=(--port="$port")
    "$mariadbd" "${args[@]}" >/dev/null 2>&1 &
    pids[$name]=$!
    stop_hooks+=("kill ${pids[$name]} 2>/dev/null; wait ${pids[$name]} 2>/dev/null")
  done
  for name in tls plain; do
    local up=0
    for _ in $(seq 1 300); do
      if mariadb-admin --no-defaults --socket="$root/$name.sock" -uroot -p"$root_password" ping >/dev/null 2>&1; then
        up=1
        break
      fi
      kill -0 "${pids[$name]}" 2>/dev/null || break
      sleep 0.05
    done
    if ((!up)); then
      echo "with-services: MariaDB ($name) did not start:" >&2
      cat "$root/$name.err" >&2 || true
      return 1
    fi
  done

  rm -f "$root/init.sql"

  export OSTREL_TEST_MYSQL_HOST=127.0.0.1
  export OSTREL_TEST_MYSQL_PORT=$tls_port
  export OSTREL_TEST_MYSQL_PLAIN_PORT=$plain_port
  export OSTREL_TEST_MYSQL_USER=$user
  export OSTREL_TEST_MYSQL_PASSWORD=$password
  export OSTREL_TEST_MYSQL_DB=$db
  export OSTREL_TEST_MYSQL_BASE_DIR=$root/base
  if ((ed_plugin)); then export OSTREL_TEST_MYSQL_ED25519_USER=$ed_user; fi
}

mariadb_service_start || echo "with-services: MariaDB did not start" >&2
unset -f mariadb_service_start
