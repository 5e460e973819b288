# Sourced by the benchmark scripts.

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

free_loopback_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Makes a certificate authority for this run and a server certificate for
# 127.0.0.1 signed by it, in "$work/tls": ca.pem (what clients trust),
# server.pem and server.key (what nginx presents). Nothing outside the folder
# learns to trust it.
make_loopback_certificate() {
    local dir=$1/tls
    mkdir -p "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=loom bench CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
        -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

# Starts Debian's nginx in the foreground on a free loopback port, serving
# "$work/www", and sets nginx_pid and base (http://127.0.0.1:<port>). With a
# second argument "tls" it also serves the same folder over HTTPS on another
# port with the certificate of make_loopback_certificate (made here when
# missing) and sets tls_base (https://127.0.0.1:<port>) and tls_ca (the file
# clients must trust). The caller stops it with: kill "$nginx_pid".
start_loopback_nginx() {
    local work=$1 with_tls=${2:-} nginx port tls_port="" tls_server=""
    nginx=$(command -v nginx || echo /usr/sbin/nginx)
    [ -x "$nginx" ] || { echo "nginx not installed (scripts/setup.sh)" >&2; return 2; }
    mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp"
    port=$(free_loopback_port)
    if [ "$with_tls" = tls ]; then
        [ -f "$work/tls/server.pem" ] || make_loopback_certificate "$work"
        tls_port=$(free_loopback_port)
        tls_server="server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    ssl_session_cache shared:SSL:1m;
    root $work/www;
    location / { try_files \$uri =404; }
  }"
    fi
    cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location / { try_files \$uri =404; }
  }
  $tls_server
}
CONF
    "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
    nginx_pid=$!
    base="http://127.0.0.1:$port"
    tls_base=${tls_port:+https://127.0.0.1:$tls_port}
    tls_ca=${tls_port:+$work/tls/ca.pem}
    for _ in $(seq 100); do
        if curl -s -o /dev/null "$base/" 2>/dev/null; then
            [ -z "$tls_port" ] && return 0
            curl -s -o /dev/null --cacert "$tls_ca" "$tls_base/" 2>/dev/null && return 0
        fi
        sleep 0.05
    done
    echo "nginx did not start: $(cat "$work/nginx/logs/error.log")" >&2
    return 1
}
