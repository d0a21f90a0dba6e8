# The remote desktop's state on the host, shared by the start and end
# scripts (each is this file followed by its own). The state file holds shell
# assignments; it is read as data, never run, and a value of the wrong shape
# is left unset.
STATE="$HOME/.pelko-rd-session"
PWFILE="$HOME/.pelko-rd.pw"
ME=$(id -u)
umask 077
RD_DISP= RD_N= RD_PORT= RD_PW=
read_state() {
  [ -f "$STATE" ] || return 0
  local k v
  while IFS='=' read -r k v || [ -n "$k" ]; do
    case "$k" in
      RD_DISP) [[ $v =~ ^:[0-9]+$ ]] && RD_DISP=$v ;;
      RD_N) [[ $v =~ ^[0-9]+$ ]] && RD_N=$v ;;
      RD_PORT) [[ $v =~ ^[0-9]+$ ]] && RD_PORT=$v ;;
      RD_PW) [[ $v =~ ^[A-Za-z0-9]+$ ]] && RD_PW=$v ;;
    esac
  done < "$STATE"
}

# Ends the session's VNC server and display (the desktop's programs end with
# their display) and waits a moment for them to go, so that what follows
# finds the display free and nothing of the session left running.
end_session() {
  local patterns=() p i left
  [ -n "$RD_PORT" ] && patterns+=("x11vnc.*-rfbport $RD_PORT")
  [ -n "$RD_DISP" ] && patterns+=("Xvfb $RD_DISP( |\$)")
  [ ${#patterns[@]} -eq 0 ] && return 0
  for p in "${patterns[@]}"; do pkill -u "$ME" -f "$p"; done
  for i in $(seq 1 30); do
    left=0
    for p in "${patterns[@]}"; do pgrep -u "$ME" -f "$p" >/dev/null 2>&1 && left=1; done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
}
