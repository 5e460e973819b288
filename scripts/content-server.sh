#!/usr/bin/env bash
# Serves a folder as the local content server: nginx on 127.0.0.1:<port> in
# the foreground, with a configuration of its own under <state-dir>.
# usage: content-server.sh ROOT PORT STATE_DIR [RATE]
# RATE (nginx's limit_rate, e.g. 512k) slows each connection so that a person
# can watch the transfer; 0 or nothing means unlimited.
set -euo pipefail
root="$(cd "$1" && pwd)"
port="$2"
state="$3"
rate="${4:-0}"
[[ "$rate" =~ ^[0-9]+[kKmM]?$ ]] || { echo "content-server: RATE is a number with an optional k or m" >&2; exit 2; }
mkdir -p "$state/logs" "$state/temp"
cat > "$state/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $state/nginx.pid;
error_log $state/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  types { application/json json; }
  sendfile on;
  client_body_temp_path $state/temp/body;
  proxy_temp_path $state/temp/proxy;
  fastcgi_temp_path $state/temp/fastcgi;
  uwsgi_temp_path $state/temp/uwsgi;
  scgi_temp_path $state/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
    limit_rate $rate;
    location / { try_files \$uri =404; }
  }
}
CONF
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
exec "$nginx_bin" -p "$state" -c "$state/nginx.conf" 2> >(grep -v 'could not open error log file' >&2)
