#!/usr/bin/env bash
# Sourced by scripts/services/*.sh: makes, once per run, a throw-away test CA, a server
# certificate signed by it for 127.0.0.1 and localhost, and a second CA that signed nothing.
# Sets tls_dir and exports OSTREL_TEST_TLS_CA and OSTREL_TEST_TLS_WRONG_CA.

tls_dir="$services_dir/tls"
if [[ ! -e "$tls_dir/server.pem" ]]; then
  mkdir -p "$tls_dir"
  (
    cd "$tls_dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=Ostrel Test CA" -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=Ostrel Unrelated CA" -keyout wrong-ca.key -out wrong-ca.pem 2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem 2>/dev/null
    rm -f server.csr server.ext ca.key wrong-ca.key ca.srl
    chmod 644 ca.pem wrong-ca.pem server.pem
    chmod 600 server.key
  )
fi
export OSTREL_TEST_TLS_CA="$tls_dir/ca.pem"
export OSTREL_TEST_TLS_WRONG_CA="$tls_dir/wrong-ca.pem"

# A free loopback TCP port (the kernel picks one; a tiny race with other programs remains).
free_loopback_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
