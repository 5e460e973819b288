# Sourced by the benchmark scripts.

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Starts Debian's nginx in the foreground on a free loopback port, serving
# "$work/www", and sets nginx_pid and base (http://127.0.0.1:<port>). The
# caller stops it with: kill "$nginx_pid".
start_loopback_nginx() {
    local work=$1 nginx port
    nginx=$(command -v nginx || echo /usr/sbin/nginx)
    [ -x "$nginx" ] || { echo "nginx not installed (scripts/setup.sh)" >&2; return 2; }
    mkdir -p "$work/www" "$work/nginx/logs" "$work/nginx/temp"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
}
CONF
    "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
    nginx_pid=$!
    base="http://127.0.0.1:$port"
    for _ in $(seq 100); do
        curl -s -o /dev/null "$base/" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nginx did not start: $(cat "$work/nginx/logs/error.log")" >&2
    return 1
}
