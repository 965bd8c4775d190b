#!/usr/bin/env bash
# The OCI image without a container runtime: its configuration as skopeo reads it, its root file
# system as umoci unpacks it (the agent, its libraries, the CA certificates, a non-root user, no
# shell), and that root file system running the agent with chroot as the image's user, with the
# image's entry point and environment, against the development platform on loopback: it registers
# onto the volume, relays a request, answers /healthz and stops cleanly (confined, as it runs).
#   tests/package/oci_test.sh OCI_LAYOUT_DIR:TAG BUILD_DIR
# Needs root (umoci unpack keeps owners; chroot).
set -euo pipefail

image=$1
build=$(realpath "$2")
# shellcheck source=tests/package/checks.sh
source "$(dirname "$0")/checks.sh"
py() { /usr/bin/python3 -c "$@"; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount "$work/bundle/rootfs/proc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== the image's configuration (skopeo inspect)"
skopeo inspect --config "oci:$image" >"$work/config.json"
skopeo inspect "oci:$image" >"$work/inspect.json"
field() { py "import json,sys; c=json.load(open('$work/config.json')); print(json.dumps(eval(sys.argv[1])))" "$1"; }
check "linux/amd64" test "$(field "[c['os'], c['architecture']]")" = '["linux", "amd64"]'
check "runs as a non-root user" test "$(field "c['config']['User']")" = '"10001:10001"'
check "entry point agent run" test "$(field "c['config']['Entrypoint'] + c['config']['Cmd']")" = '["/usr/bin/agent", "run"]'
check "credentials on the volume" test "$(field "'AGENT_CREDENTIALS_FILE=/var/lib/agent/credentials.json' in c['config']['Env'] and '/var/lib/agent' in c['config']['Volumes']")" = true
check "health on 9464" test "$(field "'AGENT_METRICS_LISTEN=:9464' in c['config']['Env'] and '9464/tcp' in c['config']['ExposedPorts']")" = true
check "one layer" test "$(py "import json; print(len(json.load(open('$work/inspect.json'))['Layers']))")" = 1

echo "== the Kubernetes manifest agrees with the image"
manifest=$(dirname "$0")/../../packaging/kubernetes/agent.yaml
agrees=$(/usr/bin/python3 - "$manifest" "$work/config.json" <<'PY'
import json, sys, yaml
m = yaml.safe_load(open(sys.argv[1]))
c = json.load(open(sys.argv[2]))["config"]

def find(node, key):  # the first value under `key`, depth first
    if isinstance(node, dict):
        if key in node:
            return node[key]
        node = list(node.values())
    for child in node if isinstance(node, list) else []:
        found = find(child, key)
        if found is not None:
            return found
    return None

pod = find(find(m, "template"), "securityContext")
box = find(m, "containers")[0]
mounts = {v["name"]: v["mountPath"] for v in box["volumeMounts"]}
ok = [
    find(m, "replicas") == 2,
    str(pod["runAsUser"]) + ":" + str(pod["runAsGroup"]) == c["User"],
    mounts["state"] in c["Volumes"],
    str(box["ports"][0]["containerPort"]) + "/tcp" in c["ExposedPorts"],
    box["readinessProbe"]["httpGet"]["path"] == "/healthz",
    box["args"][0] == c["Cmd"][0],
]
print(all(ok))
PY
)
check "two replicas, the image's user, volume, port and /healthz" test "$agrees" = True

echo "== its root file system (umoci unpack)"
umoci unpack --image "$image" "$work/bundle" >/dev/null
root="$work/bundle/rootfs"
check "the agent" test -x "$root/usr/bin/agent"
check "CA certificates" test -s "$root/etc/ssl/certs/ca-certificates.crt"
check "licences" test -s "$root/usr/share/licenses/agent/openssl.txt"
check "no shell" test ! -e "$root/bin/sh" -a ! -e "$root/usr/bin/sh"
check "the volume belongs to the user, mode 0700" test "$(stat -c '%u:%g %a' "$root/var/lib/agent")" = "10001:10001 700"
check "every library it loads is there" sh -c "! chroot '$root' /usr/bin/agent --version 2>&1 | grep -q 'error while loading'"
check "it runs" sh -c "chroot --userspec=10001:10001 '$root' /usr/bin/agent --version | grep -q '^Agent version'"

echo "== the root file system running the agent against the development platform"
free_port() {  # prints a loopback TCP port nobody listens on
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}
wait_for() {  # FILE TEXT SECONDS
  for _ in $(seq $((${3:-10} * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "oci_test: gave up waiting for \"$2\" in $1" >&2
  cat "$1" >&2
  return 1
}
target_port=$(free_port)
forward_port=$(free_port)
metrics_port=$(free_port)
"$build/devplatform" --token-file "$work/token" --target-listen "127.0.0.1:$target_port" \
  --forward "127.0.0.1:$forward_port=127.0.0.1:$target_port" >"$work/platform.out" 2>"$work/platform.log" &
pids+=($!)
wait_for "$work/platform.out" "forward: "

# What a container runtime provides: /proc (the agent reads its own entry there).
mkdir -p "$root/proc"
mount -t proc proc "$root/proc"

# The image's entry point and environment, as a runtime would start it; the health port moved off
# 9464 so that runs side by side do not collide.
mapfile -t entry < <(py "import json; c=json.load(open('$work/config.json'))['config']; print('\n'.join(c['Entrypoint'] + c['Cmd']))")
mapfile -t image_env < <(py "import json; print('\n'.join(json.load(open('$work/config.json'))['config']['Env']))")
in_image() {  # command... (as the image's user, in its root, with its environment)
  env -i "${image_env[@]}" AGENT_METRICS_LISTEN="127.0.0.1:$metrics_port" \
    "$(command -v chroot)" --userspec=10001:10001 "$root" "$@"
}
start_in_image() {  # command... (in the background: the job's process becomes the program itself)
  exec env -i "${image_env[@]}" AGENT_METRICS_LISTEN="127.0.0.1:$metrics_port" \
    "$(command -v chroot)" --userspec=10001:10001 "$root" "$@"
}
check "registers onto the volume" in_image /usr/bin/agent register "$(cat "$work/token")"
check "credentials file 0600 of the user" test "$(stat -c '%u %a' "$root/var/lib/agent/credentials.json")" = "10001 600"
start_in_image "${entry[@]}" 2>"$work/agent.log" &
agent_pid=$!
pids+=($agent_pid)
check "connects" wait_for "$work/agent.log" "Connected and established a new agent session." 30
check "confines itself" grep -q '"Confined: files by Landlock\|"The kernel has no Landlock' "$work/agent.log"
exec 3<>"/dev/tcp/127.0.0.1/$forward_port"
printf 'GET /through-the-image HTTP/1.0\r\nHost: intranet\r\n\r\n' >&3
timeout 10 cat <&3 >"$work/answer" || true
exec 3<&-
check "relays a request to the target" grep -q "target: received GET /through-the-image" "$work/platform.log"
check "/healthz answers 200" bash -c "exec 3<>/dev/tcp/127.0.0.1/$metrics_port && printf 'GET /healthz HTTP/1.0\r\n\r\n' >&3 && timeout 5 cat <&3 | head -1 | grep -q ' 200 '"
kill -TERM "$agent_pid" 2>/dev/null || true
status=0
wait "$agent_pid" || status=$?
check "stops cleanly on SIGTERM" test "$status" -eq 0

finish oci_test
