#!/usr/bin/env bash
# Runs inside mmdebstrap's customize hook, on the host, with $1 the fresh Debian 12 root (its
# /proc, /dev and /sys mounted) and the packages in $1/tmp/debs: apt installs them and resolves
# their dependencies, then the installed tree is checked as an operator would meet it.
set -euo pipefail
root=$1
version=$2
in_root() { chroot "$root" "$@"; }
fail() { echo "package: $*" >&2; exit 1; }

deb() { echo /tmp/debs/"$(cd "$root/tmp/debs" && echo "$1"_*.deb)"; }
export DEBIAN_FRONTEND=noninteractive
in_root apt-get install -y -qq --no-install-recommends "$(deb lynstun)" "$(deb liblynstun-dev)" \
  >/dev/null
# The window package pulls in Qt; apt must be able to resolve it, but the check needs no display.
in_root apt-get install -s -qq --no-install-recommends "$(deb lynstun-window)" >/dev/null \
  || fail "apt cannot resolve lynstun-window's dependencies"

[ "$(in_root lynstun --version)" = "lynstun $version" ] || fail "lynstun --version is not $version"
in_root lynstun --check-config --headless --config /etc/lynstun/lynstun.conf >/dev/null \
  || fail "the shipped /etc/lynstun/lynstun.conf does not pass --check-config"
in_root dpkg-query -W -f='${Conffiles}\n' lynstun | grep -q '/etc/lynstun/lynstun.conf' \
  || fail "/etc/lynstun/lynstun.conf is not a conffile"

# Nothing of Qt in the server's package, nor in what its programs load.
if in_root dpkg -L lynstun | grep -i qt; then fail "dpkg -L lynstun holds a Qt file"; fi
for program in /usr/bin/lynstun /usr/bin/lynstun-client /usr/bin/lynstun-bench \
               /usr/lib/x86_64-linux-gnu/lynstun/lynstun-http.so; do
  [ -e "$root$program" ] || continue
  if in_root ldd "$program" | grep -i qt; then fail "$program links Qt"; fi
done

# The daemon from the installed tree answers a Binding request on loopback, sent by the
# installed client; its probes answer on the metrics address.
log=$root/tmp/lynstun.log
# chroot itself, not a function's subshell, so that $! is the daemon's own process.
chroot "$root" lynstun --headless --config /etc/lynstun/lynstun.conf --port 0 \
  --metrics 127.0.0.1:0 >"$log" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q 'metrics on' "$log" && break; sleep 0.1; done
port=$(sed -n 's/^lynstun: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$log")
[ -n "$port" ] || { cat "$log"; fail "the installed daemon did not start"; }
in_root lynstun-client "127.0.0.1:$port" | grep -q '^XOR-MAPPED-ADDRESS 127.0.0.1:' \
  || fail "the installed daemon did not answer a Binding request"
metrics=$(sed -n 's|^lynstun: metrics on http://\(.*\)/metrics$|\1|p' "$log")
# The root has no HTTP client; bash's /dev/tcp serves as one.
for probe in healthz readyz; do
  answer=$(in_root bash -c "exec 3<>/dev/tcp/${metrics%:*}/${metrics##*:}
    printf 'GET /$probe HTTP/1.0\r\n\r\n' >&3; head -n 1 <&3")
  [[ $answer == "HTTP/1.1 200"* ]] || fail "/$probe of the installed daemon answers '$answer'"
done
kill -TERM $daemon
wait $daemon || fail "the installed daemon did not stop cleanly"
trap - EXIT

# Every manual page renders, without warnings from groff.
for page in man1/lynstun.1 man1/lynstun-client.1 man1/lynstun-bench.1 man5/lynstun.conf.5; do
  out=$(in_root env MANWIDTH=80 man --warnings -l "/usr/share/man/$page.gz" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man $page: $out"
  in_root env MANWIDTH=80 man -l "/usr/share/man/$page.gz" | grep -q '^NAME' \
    || fail "man $page renders no NAME section"
done
# The completion loads and offers the table's options.
in_root bash -c 'source /usr/share/bash-completion/completions/lynstun
  COMP_WORDS=(lynstun --check); COMP_CWORD=1; _lynstun; [ "${COMPREPLY[*]}" = --check-config ]' \
  || fail "the bash completion does not complete --check"

# The unit: installed, not enabled, and valid for systemd.
[ -f "$root/usr/lib/systemd/system/lynstun.service" ] || fail "lynstun.service is not installed"
if [ -n "$(find "$root/etc/systemd/system" -name 'lynstun*' 2>/dev/null)" ]; then
  fail "lynstun.service is enabled by the package"
fi
in_root systemd-analyze verify lynstun.service || fail "systemd-analyze verify lynstun.service"
echo "package: installed tree checked"
