# shellcheck shell=bash
# Sourced by scripts/with-services.sh: Debian's OpenSSH server on a loopback port of its own,
# plus a small paramiko server for the cases OpenSSH cannot show ("none" authentication).
#
# Exports:
#   OSTREL_TEST_SSH_HOST, OSTREL_TEST_SSH_PORT   the OpenSSH server
#   OSTREL_TEST_SSH_USER                         a local user that may log in (ostreltest)
#   OSTREL_TEST_SSH_PASSWORD                     its password: random, shared by the runs
#                                                that overlap (see below)
#   OSTREL_TEST_SSH_KEY_DIR                      id_ed25519, id_ecdsa, id_rsa (authorised) and
#                                                id_ed25519_enc (authorised, passphrase below)
#   OSTREL_TEST_SSH_KEY_PASSPHRASE               random passphrase of id_ed25519_enc
#   OSTREL_TEST_SSH_HOST_KEY                     the server's public host key file
#   OSTREL_TEST_SSHD_COMMON_CONFIG               sshd settings without Port, ListenAddress,
#                                                HostKey and PidFile, for tests that start
#                                                their own sshd with another host key
#   OSTREL_TEST_SSH_NONE_PORT                    paramiko server on the same host that
#                                                accepts "none" authentication for any user
#   OSTREL_TEST_SSH_QUIRK_SFTP_ROOT              the folder that server's "sftp" subsystem
#                                                serves as "/" (no limits extension)
#   OSTREL_TEST_SSH_QUIRK_SFTP_LOG               its log of read and write request lengths
#   OSTREL_TEST_SSH_SHELL_USERS                  "shell:user ..." (as root only): one account per
#                                                login shell that is installed (dash, zsh, ash,
#                                                fish, tcsh, csh, rbash), key login only
#   OSTREL_TEST_SSH_STARTUP_USERS                "shell:user ..." (as root only): accounts of bash,
#                                                zsh, fish, tcsh and csh whose start-up file
#                                                appends a line to the file named by
#                                                OSTREL_TEST_STARTUP_LOG when the server sets it
#                                                (SetEnv of a test's own sshd), key login only
#   OSTREL_TEST_SSH_REFUSING_USERS               "kind:user ..." (as root only): accounts that
#                                                cannot run a command: nologin and false (their
#                                                login shell), startup (a bash start-up file
#                                                that exits with status 3), key login only
#
# Password login with UsePAM off needs root (the password hash goes to /etc/shadow and the
# user is created if missing); as another user the server still runs, for the current user
# and keys only, and OSTREL_TEST_SSH_PASSWORD stays unset.
#
# Runs of with-services.sh may overlap (several work trees on one machine), and there is one
# ostreltest account. The first run sets a new random password; runs that start while it is
# alive reuse it (kept root-only under /run while any run is alive); when the last run
# ends, the account's password is locked again.

ssh_service_state=/run/ostrel-test-sshd

# Prints the password of the test user, setting a new one unless another live run uses it.
ssh_service_join_password() {
  local user="$1" lock live="" run password
  mkdir -p "$ssh_service_state"
  chmod 700 "$ssh_service_state"
  exec {lock}>"$ssh_service_state/lock"
  flock "$lock"
  for run in "$ssh_service_state"/run.*; do
    [[ -e "$run" ]] || continue
    if kill -0 "${run##*.}" 2>/dev/null; then live=1; else rm -f "$run"; fi
  done
  if [[ -n "$live" && -s "$ssh_service_state/password" ]]; then
    password=$(<"$ssh_service_state/password")
  else
    password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
    (umask 077 && printf '%s' "$password" >"$ssh_service_state/password")
    echo "$user:$password" | chpasswd
  fi
  : >"$ssh_service_state/run.$$"
  exec {lock}>&-
  printf '%s' "$password"
}

# Leaves the shared password; the last run to leave locks the account's password.
ssh_service_leave_password() {
  local user="$1" lock live="" run
  exec {lock}>"$ssh_service_state/lock"
  flock "$lock"
  rm -f "$ssh_service_state/run.$$"
  for run in "$ssh_service_state"/run.*; do
    [[ -e "$run" ]] || continue
    if kill -0 "${run##*.}" 2>/dev/null; then live=1; fi
  done
  if [[ -z "$live" ]]; then
    rm -f "$ssh_service_state/password"
    usermod -L "$user" >/dev/null 2>&1 || true
  fi
  exec {lock}>&-
}

# Creates (once) an account with a login shell and no password (key login only).
ssh_service_account() {
  local user="$1" path="$2"
  if ! id "$user" >/dev/null 2>&1; then
    useradd --create-home --shell "$path" --password '*' "$user"
  elif [[ "$(getent passwd "$user" | cut -d: -f7)" != "$path" ]]; then
    usermod --shell "$path" "$user"
  fi
}

# Creates (once) an account per installed login shell, with no password (key login only),
# and prints "shell:user" for each. Runs that start together take turns.
ssh_service_shell_users() {
  local lock pair shell path user
  mkdir -p "$ssh_service_state"
  exec {lock}>"$ssh_service_state/users.lock"
  flock "$lock"
  # busybox is ash when it is started under that name.
  if command -v busybox >/dev/null; then
    mkdir -p /usr/local/lib/ostrel-test
    ln -sfn "$(command -v busybox)" /usr/local/lib/ostrel-test/ash
  fi
  for pair in dash:/usr/bin/dash zsh:/usr/bin/zsh ash:/usr/local/lib/ostrel-test/ash fish:/usr/bin/fish \
    tcsh:/usr/bin/tcsh csh:/usr/bin/bsd-csh rbash:/usr/bin/rbash; do
    shell="${pair%%:*}" path="${pair#*:}" user="ostrelsh-${pair%%:*}"
    [[ -x "$path" ]] || continue
    ssh_service_account "$user" "$path"
    printf '%s:%s ' "$shell" "$user"
  done
  exec {lock}>&-
}

# Writes a file of an account's home with fixed content, owned by the account; runs that
# overlap write the same bytes, put in place by a rename.
ssh_service_home_file() {
  local user="$1" name="$2" content="$3" home file
  home=$(getent passwd "$user" | cut -d: -f6)
  file="$home/$name"
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$content" >"$file.$$"
  chown -R "$user:" "$home"
  mv -f "$file.$$" "$file"
}

# Creates the accounts whose start-up files note each run, and those that cannot run a
# command; prints "shell:user ..." and "kind:user ..." on two lines.
ssh_service_startup_users() {
  local lock startup="" refusing="" pair shell path user log posix
  mkdir -p "$ssh_service_state"
  exec {lock}>"$ssh_service_state/users.lock"
  flock "$lock"
  # The start-up files' own text: nothing expands here.
  # shellcheck disable=SC2016
  posix='if [ -n "$OSTREL_TEST_STARTUP_LOG" ]; then echo start-up >>"$OSTREL_TEST_STARTUP_LOG"; fi'
  for pair in bash:/bin/bash zsh:/usr/bin/zsh fish:/usr/bin/fish tcsh:/usr/bin/tcsh csh:/usr/bin/bsd-csh; do
    shell="${pair%%:*}" path="${pair#*:}" user="ostrelrc-$shell"
    [[ -x "$path" ]] || continue
    ssh_service_account "$user" "$path"
    case "$shell" in
      bash) ssh_service_home_file "$user" .bashrc "$posix" ;;
      zsh) ssh_service_home_file "$user" .zshenv "$posix" ;;
      fish)
        # shellcheck disable=SC2016
        log='if set -q OSTREL_TEST_STARTUP_LOG; echo start-up >>$OSTREL_TEST_STARTUP_LOG; end'
        ssh_service_home_file "$user" .config/fish/config.fish "$log"
        ;;
      tcsh | csh)
        # shellcheck disable=SC2016
        log='if ($?OSTREL_TEST_STARTUP_LOG) echo start-up >>$OSTREL_TEST_STARTUP_LOG'
        ssh_service_home_file "$user" "$([[ $shell == tcsh ]] && echo .tcshrc || echo .cshrc)" "$log"
        ;;
    esac
    startup+="$shell:$user "
  done
  for pair in nologin:/usr/sbin/nologin false:/bin/false startup:/bin/bash; do
    shell="${pair%%:*}" path="${pair#*:}" user="ostrelno-$shell"
    [[ -x "$path" ]] || continue
    ssh_service_account "$user" "$path"
    if [[ "$shell" == startup ]]; then ssh_service_home_file "$user" .bashrc 'exit 3'; fi
    refusing+="$shell:$user "
  done
  exec {lock}>&-
  printf '%s\n%s\n' "${startup% }" "${refusing% }"
}

ssh_service_start() {
  local sshd=/usr/sbin/sshd
  if [[ ! -x "$sshd" ]]; then
    echo "with-services: $sshd is missing (scripts/packages.sh test installs openssh-server)" >&2
    return 0
  fi
  local dir="$services_dir/sshd"
  mkdir -p "$dir/keys"
  # sshd reads the authorised keys with the login user's rights: let it pass through.
  chmod 711 "$services_dir" "$dir"
  chmod 700 "$dir/keys"

  local free_port='import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
  local port none_port
  port=$(python3 -c "$free_port")
  none_port=$(python3 -c "$free_port")

  local user password="" shell_users="" startup_users="" refusing_users="" allowed pair accounts
  if [[ $(id -u) -eq 0 ]]; then
    shell_users=$(ssh_service_shell_users)
    accounts=$(ssh_service_startup_users)
    startup_users=$(sed -n 1p <<<"$accounts")
    refusing_users=$(sed -n 2p <<<"$accounts")
    user=ostreltest
    if ! id "$user" >/dev/null 2>&1; then
      useradd --create-home --shell /bin/bash "$user"
    fi
    password=$(ssh_service_join_password "$user")
    stop_hooks+=("ssh_service_leave_password $user")
    mkdir -p /run/sshd
  else
    user=$(id -un)
  fi
  allowed="$user"
  for pair in $shell_users $startup_users $refusing_users; do allowed+=" ${pair#*:}"; done

  ssh-keygen -q -t ed25519 -N '' -C ostrel-test-host -f "$dir/ssh_host_ed25519_key"
  local passphrase
  passphrase=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  ssh-keygen -q -t ed25519 -N '' -C ostrel-test -f "$dir/keys/id_ed25519"
  ssh-keygen -q -t ecdsa -b 256 -N '' -C ostrel-test -f "$dir/keys/id_ecdsa"
  ssh-keygen -q -t rsa -b 3072 -N '' -C ostrel-test -f "$dir/keys/id_rsa"
  ssh-keygen -q -t ed25519 -N "$passphrase" -C ostrel-test -f "$dir/keys/id_ed25519_enc"
  cat "$dir"/keys/*.pub >"$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys"

  cat >"$dir/common.conf" <<CONF
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
AllowUsers $allowed
PermitRootLogin no
PubkeyAuthentication yes
PasswordAuthentication $([[ -n "$password" ]] && echo yes || echo no)
KbdInteractiveAuthentication no
UsePAM no
MaxAuthTries 20
MaxStartups 200
MaxSessions 50
LogLevel VERBOSE
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
  cat >"$dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/ssh_host_ed25519_key
PidFile $dir/sshd.pid
Include $dir/common.conf
CONF
  "$sshd" -D -e -f "$dir/sshd_config" >"$dir/sshd.log" 2>&1 &
  local sshd_pid=$!
  stop_hooks+=("kill $sshd_pid 2>/dev/null; wait $sshd_pid 2>/dev/null")

  local here
  here="$(dirname "${BASH_SOURCE[0]}")"
  # Debian's interpreter, which has python3-paramiko.
  mkdir -p "$dir/quirk-sftp"
  /usr/bin/python3 "$here/ssh_quirk_server.py" --port "$none_port" --host-key "$dir/ssh_host_ed25519_key" \
    --sftp-root "$dir/quirk-sftp" --sftp-log "$dir/quirk-sftp.log" >"$dir/paramiko.log" 2>&1 &
  local quirk_pid=$!
  stop_hooks+=("kill $quirk_pid 2>/dev/null; wait $quirk_pid 2>/dev/null")

  local ready="" quirk_ready=""
  for _ in $(seq 1 100); do
    [[ -z "$ready" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && ready=1
    [[ -z "$quirk_ready" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$none_port") 2>/dev/null && quirk_ready=1
    [[ -n "$ready" && -n "$quirk_ready" ]] && break
    sleep 0.1
  done
  if [[ -z "$ready" ]]; then
    echo "with-services: sshd did not start:" >&2
    cat "$dir/sshd.log" >&2
    return 0
  fi
  export OSTREL_TEST_SSH_HOST=127.0.0.1
  export OSTREL_TEST_SSH_PORT="$port"
  export OSTREL_TEST_SSH_USER="$user"
  export OSTREL_TEST_SSH_KEY_DIR="$dir/keys"
  export OSTREL_TEST_SSH_KEY_PASSPHRASE="$passphrase"
  export OSTREL_TEST_SSH_HOST_KEY="$dir/ssh_host_ed25519_key.pub"
  export OSTREL_TEST_SSHD_COMMON_CONFIG="$dir/common.conf"
  if [[ -n "$password" ]]; then export OSTREL_TEST_SSH_PASSWORD="$password"; fi
  if [[ -n "$shell_users" ]]; then export OSTREL_TEST_SSH_SHELL_USERS="${shell_users% }"; fi
  if [[ -n "$startup_users" ]]; then export OSTREL_TEST_SSH_STARTUP_USERS="$startup_users"; fi
  if [[ -n "$refusing_users" ]]; then export OSTREL_TEST_SSH_REFUSING_USERS="$refusing_users"; fi
  if [[ -n "$quirk_ready" ]]; then
    export OSTREL_TEST_SSH_NONE_PORT="$none_port"
    export OSTREL_TEST_SSH_QUIRK_SFTP_ROOT="$dir/quirk-sftp"
    export OSTREL_TEST_SSH_QUIRK_SFTP_LOG="$dir/quirk-sftp.log"
  else
    echo "with-services: the paramiko SSH server did not start:" >&2
    cat "$dir/paramiko.log" >&2
  fi
}

ssh_service_start
unset -f ssh_service_start ssh_service_join_password ssh_service_shell_users ssh_service_startup_users \
  ssh_service_account ssh_service_home_file
