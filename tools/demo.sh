#!/bin/sh
# Sets up everything, builds, and runs the main job: the packed snapwick takes
# three time-stamped screenshots (on a virtual display when there is none),
# uploads each to a loopback FTP server and moves it into an archive folder.
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"

demo=$(pwd)/build/demo
rm -rf "$demo"
mkdir -p "$demo/ftp/shots" "$demo/archive" "$demo/tmp"
pids=""
trap 'kill $pids 2>/dev/null' EXIT
if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=:$((90 + $$ % 100))
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -noreset -nolisten tcp >/dev/null 2>&1 &
  pids="$pids $!"
  sleep 1
  xsetroot -solid '#2a6fb0'
  echo "Started a virtual display $DISPLAY"
fi
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$port" -w -d "$demo/ftp" -u demo -P "$password" >/dev/null 2>&1 &
pids="$pids $!"
sleep 1
cat > "$demo/snapwick.cfg" <<CFG
output: shot
date: 1
quality: 80
sleep: 1
loop: 3
ftphost: 127.0.0.1:$port
ftpuser: demo
ftppassword: $password
ftpdirectory: shots
archivedir: archive
CFG
cd "$demo"
TMPDIR="$demo/tmp" ../snapwick -verbose
echo
echo "Uploaded to the FTP server: $demo/ftp/shots"; ls -l "$demo/ftp/shots"
echo "Archived: $demo/archive"; ls -l "$demo/archive"
