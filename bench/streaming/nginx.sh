# Sourced by the streaming benchmarks after ../timing.sh: serve_nginx ROOT [ranged] starts nginx
# on a free loopback port serving ROOT, its files in $work, and sets port and nginx_pid (stopped on
# exit by its id); with "ranged" the access log ($work/access.log) holds each request's Range.
serve_nginx() {
  local root=$1 log="access_log off;"
  [[ ${2:-} == ranged ]] &&
    log="log_format ranged '\$request_method \$uri \$status \"\$http_range\"'; access_log $work/access.log ranged;"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/nginx.conf" <<CONF
$( [[ $(id -u) == 0 ]] && echo "user root;" )
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  $log
  client_body_temp_path $work/body; proxy_temp_path $work/proxy; fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
  /usr/sbin/nginx -e "$work/error.log" -p "$work/" -c "$work/nginx.conf" &
  nginx_pid=$!
  trap 'kill $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null; rm -rf "$work"' EXIT
  for ((i = 0; i < 300; ++i)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "nginx did not start" >&2
  return 1
}

# serve_big_file TOOL MIB: checks that streamtool (TOOL) is built, makes $work/www/files/big.bin of
# MIB MiB of random bytes (its MD5 in want, its size in size) and serves it as above, ranged, as
# Data/big.bin of the streamed game in $work/game (its manifest Orh.mfil).
serve_big_file() {
  [[ -x $1 ]] || { echo "build streamtool first (bash scripts/test.sh builds it): $1" >&2; exit 1; }
  size=$(($2 * 1024 * 1024))
  mkdir -p "$work/www/files" "$work/game/Data"
  head -c "$size" /dev/urandom >"$work/www/files/big.bin"
  want=$(md5sum <"$work/www/files/big.bin" | head -c 32)
  serve_nginx "$work/www" ranged
  printf 'server=s1\nlocation=http://127.0.0.1:%s/\nserverpath=p\npath=files/\nfile=Data/big.bin\nname=big.bin\npath=p\nsize=%s\nparameter=bgpreloadsleep\nvalue=0\n' \
    "$port" "$size" >"$work/game/Orh.mfil"
}
