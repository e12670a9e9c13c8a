#!/usr/bin/env bash
# Serves SITE over HTTP on 127.0.0.1:PORT with the system's nginx, in the foreground, keeping its
# configuration, logs and scratch files in WORK (an access log included). Stop it with a signal.
# Usage: scripts/serve-site.sh SITE PORT WORK
set -euo pipefail
site=$1 port=$2 work=$3
mkdir -p "$work/tmp"
cat > "$work/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
worker_processes 1;
daemon off;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  default_type application/octet-stream;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$port; root $site; }
}
CONF
exec "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work" -e "$work/error.log" -c "$work/nginx.conf"
