# Sourced by the bench scripts: a throw-away CA and nginx serving a folder
# over HTTPS on a free loopback port. Expects $work (a scratch folder).
# After start_nginx ROOT: $url ("https://localhost:PORT"), $plain_url (the
# same folder over plain HTTP, for tools without TLS), $nginx_pid, and
# $work/ca/ca.pem for curl --cacert and VENDRAMORIA_DEV_CA.

make_ca() {
    mkdir -p "$work/ca"
    (
        cd "$work/ca"
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" -keyout ca.key -out ca.pem 2>/dev/null
        openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > ext.cnf
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
            -out server.pem 2>/dev/null
    )
}

start_nginx() {
    local root="$1"
    mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
    local port plain_port
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    plain_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    {
        [ "$(id -u)" -eq 0 ] && echo "user root;"
        cat <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    access_log off;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    sendfile on;
    keepalive_requests 10000;
    server {
        listen 127.0.0.1:$port ssl;
        listen 127.0.0.1:$plain_port;
        server_name localhost;
        ssl_certificate $work/ca/server.pem;
        ssl_certificate_key $work/ca/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $root;
    }
}
CONF
    } > "$work/nginx/nginx.conf"
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
    nginx_pid=$!
    url="https://localhost:$port"
    plain_url="http://localhost:$plain_port"
    for _ in $(seq 1 50); do
        curl -s --cacert "$work/ca/ca.pem" -o /dev/null "$url/" && return 0
        sleep 0.1
    done
    echo "nginx did not start" >&2
    return 1
}

stop_nginx() {
    if [ -n "${nginx_pid:-}" ]; then
        kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
        nginx_pid=""
    fi
    return 0
}

# make_files DIR COUNT TOTAL_MIB SEED: COUNT files of mixed sizes (most small,
# a few large) adding up to TOTAL_MIB, spread over nested folders.
make_files() {
    python3 - "$@" <<'PY'
import math, os, random, sys
root, count, total_mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
big = max(1, count // 75)
weights = [math.exp(rng.uniform(math.log(1024), math.log(4 << 20))) for _ in range(count - big)]
weights += [rng.uniform(8 << 20, 32 << 20) for _ in range(big)]
rng.shuffle(weights)
scale = (total_mib << 20) / sum(weights)
folders = ["", "data", "models", "models/generic", "audio/sfx", "audio/streams", "anim", "text", "SAMP", "cleo"]
for i, weight in enumerate(weights):
    folder = os.path.join(root, rng.choice(folders))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"file{i:05d}.dat"), "wb") as out:
        size = max(1, int(weight * scale))
        while size > 0:
            block = min(size, 4 << 20)
            out.write(os.urandom(block))
            size -= block
PY
}
