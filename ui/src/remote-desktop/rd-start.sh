# Starts a virtual display with a desktop and x11vnc on the host's loopback,
# or reports the running one; prints one marker line (see scripts.ts).
have() { command -v "$1" >/dev/null 2>&1; }
probe() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
ready() { printf 'PELKO_RD_READY PELKO_RD_PORT=%s PELKO_RD_PW=%s\n' "$RD_PORT" "$RD_PW"; exit 0; }

if ! have Xvfb || ! have x11vnc; then
  if sudo -n true >/dev/null 2>&1; then
    sudo -n apt-get update -y >/dev/null 2>&1
    sudo -n DEBIAN_FRONTEND=noninteractive apt-get install -y xvfb x11vnc openbox xterm dbus-x11 >/dev/null 2>&1
  fi
  if ! have Xvfb || ! have x11vnc; then
    echo PELKO_RD_MISSING_DEPS
    exit 3
  fi
fi

read_state
if [ -n "$RD_PORT" ] && [ -n "$RD_PW" ] && pgrep -u "$ME" -f "x11vnc.*-rfbport $RD_PORT" >/dev/null 2>&1 && probe "$RD_PORT"; then
  ready
fi
# A stale session (its VNC server gone or not answering) would otherwise
# keep its display running for good.
end_session

# The programs' logs stay in a folder of the user's own: fixed names in a
# shared /tmp could be planted by another user.
LOGS="$HOME/.pelko-rd-logs"
mkdir -p "$LOGS"
chmod 700 "$LOGS"

# Takes display :$1 for the session (its VNC port and a fresh password go
# into the state) and starts its X server. True once the server takes
# clients (or is still starting after a long wait); false when it ended
# first, as it does when another server has the display.
# The display's programs start only once it takes clients: one started
# earlier fails to open it and never tries again, and a busy host may take
# seconds. An X server that finds SIGUSR1 ignored sends it to its parent
# when ready (as xvfb-run waits for it); the exec keeps this shell its parent.
start_display() {
  local i
  RD_N=$1
  RD_DISP=":$1"
  RD_PORT=$((5900 + $1 - 99))
  RD_PW=$(head -c 16 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | cut -c1-8)
  rm -f "$PWFILE" "$STATE"
  printf '%s\n' "$RD_PW" > "$PWFILE"
  chmod 600 "$PWFILE"
  printf 'RD_DISP=%s\nRD_N=%s\nRD_PORT=%s\nRD_PW=%s\n' "$RD_DISP" "$RD_N" "$RD_PORT" "$RD_PW" > "$STATE"
  chmod 600 "$STATE"
  XVFB_READY=
  trap 'XVFB_READY=1' USR1
  (trap '' USR1; exec setsid Xvfb "$RD_DISP" -screen 0 1600x900x24 -nolisten tcp </dev/null >"$LOGS/xvfb$1.log" 2>&1) &
  XVFB_PID=$!
  for i in $(seq 1 150); do
    [ -n "$XVFB_READY" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  trap - USR1
  [ -n "$XVFB_READY" ] || kill -0 "$XVFB_PID" 2>/dev/null
}

# The first display without a lock file is chosen, but another X server
# (an xvfb-run -a, say) can take it before ours starts; then the next free
# one is tried, a few times at most.
DISPLAY_TRIES=5
N=99
TRIED=
for t in $(seq 1 "$DISPLAY_TRIES"); do
  while [ "$N" -le 120 ] && [ -e "/tmp/.X$N-lock" ]; do N=$((N + 1)); done
  [ "$N" -le 120 ] || break
  start_display "$N" && break
  TRIED="$TRIED :$N"
  # An X server's fatal error is its first "(EE) " line with text.
  SAID=$(sed -n 's/^(EE) \(.*[^[:space:]].*\)$/\1/p' "$LOGS/xvfb$N.log" 2>/dev/null | head -n 1)
  RD_N=
  N=$((N + 1))
done
if [ -z "$RD_N" ]; then
  rm -f "$STATE" "$PWFILE"
  if [ -n "$TRIED" ]; then
    echo "No display could be started: the X server ended at once on$TRIED${SAID:+ ($SAID)}" >&2
  else
    echo "No display could be started: displays :99 to :120 are all in use" >&2
  fi
  echo PELKO_RD_NO_DISPLAY
  exit 5
fi

export DISPLAY="$RD_DISP"
# A desktop session is never restored and never saved.
rm -rf "$HOME/.cache/sessions/"* 2>/dev/null
XFCONF="$HOME/.config/xfce4/xfconf/xfce-perchannel-xml"
mkdir -p "$XFCONF"
cat > "$XFCONF/xfce4-session.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-session" version="1.0">
  <property name="general" type="empty">
    <property name="SaveOnExit" type="bool" value="false"/>
  </property>
</channel>
XML

if have startxfce4; then
  setsid dbus-launch startxfce4 </dev/null >"$LOGS/de$N.log" 2>&1 &
elif have startlxqt; then
  setsid dbus-launch startlxqt </dev/null >"$LOGS/de$N.log" 2>&1 &
else
  if have openbox; then setsid openbox </dev/null >"$LOGS/wm$N.log" 2>&1 & fi
  if have xterm; then setsid xterm </dev/null >"$LOGS/xterm$N.log" 2>&1 & fi
fi

# Desktop helpers that would ask for passwords are ended for a while after
# the start; nothing is changed for good and the system's polkit is untouched.
# (The bracket keeps a pattern from matching this script's own command line.)
(
  for i in 1 2 3 4 5; do
    pkill -u "$ME" -f '[n]m-applet'
    pkill -u "$ME" -f '[p]olkit-gnome-authentication-agent-1'
    sleep 2
  done
) </dev/null >/dev/null 2>&1 &

# -no6: Debian's x11vnc would also listen on ::1; the relay reaches 127.0.0.1.
setsid x11vnc -display "$RD_DISP" -localhost -no6 -passwdfile "$PWFILE" -forever -shared -rfbport "$RD_PORT" \
  -noxrecord -add_keysyms -quiet </dev/null >"$LOGS/vnc$N.log" 2>&1 &

for i in $(seq 1 40); do
  if probe "$RD_PORT"; then ready; fi
  sleep 0.3
done
echo PELKO_RD_TIMEOUT
exit 4
