#!/usr/bin/env bash
# Start-up and memory of the real program against Debian's xterm and against
# a bare Chromium `--app` window that shows an xterm.js page (no backend at
# all), on the same virtual display in the same run; the three start in
# another order each run:
# - launch to window mapped and to first prompt drawn (for the page: its
#   first text), median of PELKO_BENCH_RUNS runs. Each run's home has seen
#   one start already (as a person's has: the greeting was shown, and the
#   local tab that start opened is the one this start brings back), so both
#   terminals open their shell by themselves; the page's browser profile has
#   seen one start too;
# - PSS (from /proc/*/smaps_rollup) summed over the program's own processes
#   (the program and its WebKit processes; the shells are counted apart) at
#   start with one tab, and after 10 tabs; xterm's for one and for ten; the
#   browser's whole process tree.
#   PSS divides a library's pages among every process on the machine that
#   maps it, so another WebKit program running meanwhile lowers it; the
#   figure "alone" divides them only among this session's processes (the
#   program's, its shells, the display server), as on a quiet machine. It
#   needs root (page frames); without it only PSS is shown.
# The prompt is seen as a solid row of blocks (bench/startup_probe), read
# from a strip of each window's top left at the same pace for every side.
# Goals: first prompt drawn within 1.0 s and within 0.7 times the page's
# first text, at most 240 MiB alone at start, at most 8 MiB more per tab.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
[[ $build = /* ]] || build="$here/$build"
if [[ -z ${PELKO_BENCH_IN_SESSION:-} ]]; then
  for tool in xterm xdotool chromium; do
    command -v $tool >/dev/null || { echo "startup: $tool is not installed (scripts/install-deps installs it)"; exit 1; }
  done
  PELKO_BENCH_IN_SESSION=1 NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
    bash "$0" "$build" 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e 'Failed to set fd limit'
  exit "${PIPESTATUS[0]}"
fi

runs=${PELKO_BENCH_RUNS:-5}
settle=${PELKO_BENCH_SETTLE_S:-8}
# How long the first start of each run's fresh home may take to store its greeting.
prime_limit=${PELKO_BENCH_PRIME_S:-90}
pelko="${PELKO_BINARY:-$build/pelko}"
probe="$build/bench/startup_probe"
xterm_js="$here/ui/node_modules/@xterm/xterm"
alone="$build/bench/alone_pss"
work=$(mktemp -d "${TMPDIR:-/tmp}/pelko-bench-startup.XXXXXX")
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Both terminals run this shell: its prompt is the row of blocks the probe looks for.
cat > "$work/shell" <<'EOF'
#!/bin/sh
PS1='████████████████ ' exec /bin/sh -i
EOF
chmod +x "$work/shell"

pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# What only this process holds: PSS also divides the shared libraries among
# whatever else maps them on the machine (other WebKit programs), this does not.
private_kib() { awk '/^Private_(Clean|Dirty):/ {t += $2} END {print t + 0}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
sum_private() { local t=0; for p in "$@"; do t=$((t + $(private_kib "$p"))); done; echo "$t"; }
# The program and its WebKit processes, not the shells it started.
own_processes() {
  echo "$1"
  for c in $(pgrep -P "$1"); do
    [[ $(cat "/proc/$c/comm" 2>/dev/null) == WebKit* ]] && echo "$c"
  done
}
shells_of() { for c in $(pgrep -P "$1"); do [[ $(cat "/proc/$c/comm" 2>/dev/null) == WebKit* ]] || echo "$c"; done; }
# PSS of the given processes as if only this session ran, or nothing when
# it cannot be read.
alone_kib() {
  local display_server
  display_server=$(pgrep -f "^Xvfb ${DISPLAY} ")
  "$alone" "$@" --with $display_server $(for p in "$@"; do shells_of "$p"; done) 2>/dev/null | awk '$1 == "total" {print $2}'
}
# One process's share of alone_kib's figure for the group, as " (alone N)", or nothing.
each_alone() {
  local pid=$1 display_server kib
  shift
  display_server=$(pgrep -f "^Xvfb ${DISPLAY} ")
  kib=$("$alone" "$@" --with $display_server $(for p in "$@"; do shells_of "$p"; done) 2>/dev/null | awk -v p="$pid" '$1 == p {print $2}')
  [[ -n $kib ]] && echo " (alone $(mib "$kib"))"
}
sum_pss() { local t=0; for p in "$@"; do t=$((t + $(pss_kib "$p"))); done; echo "$t"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
median() { sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
field() { awk -v k="$1" '$1 == k {print $2}' "$2"; }

xterm_cmd=(xterm -fa "DejaVu Sans Mono" -fs 10 -bg '#101014' -fg '#e6e6ee' -e "$work/shell")

# The page peer: xterm.js (the same package the program's page draws with)
# in a Chromium app window, writing the same prompt as soon as it is open.
[[ -f $xterm_js/lib/xterm.js ]] || { echo "startup: $xterm_js is missing (run npm ci in ui/)"; exit 1; }
cat > "$work/page.html" <<EOF
<!doctype html>
<html><head><meta charset="utf-8"><title>xterm.js</title>
<link rel="stylesheet" href="file://$xterm_js/css/xterm.css">
<style>html, body { margin: 0; height: 100%; background: #101014; } #t { position: absolute; inset: 4px 0 0 6px; }</style>
</head><body><div id="t"></div>
<script src="file://$xterm_js/lib/xterm.js"></script>
<script>
const term = new Terminal({ fontFamily: "DejaVu Sans Mono", fontSize: 13, theme: { background: "#101014", foreground: "#e6e6ee" } });
term.open(document.getElementById("t"));
term.write("\u2588".repeat(16) + " ");
</script></body></html>
EOF
# --no-sandbox: the benchmark runs as root, where Chromium starts no other
# way; --test-type keeps the bar that warns of it off the page.
page_cmd() {
  echo chromium "--app=file://$work/page.html" "--user-data-dir=$1" --no-first-run --no-default-browser-check \
    --no-sandbox --test-type --password-store=basic --window-size=1280,820
}
# A process and all its descendants.
tree_of() {
  echo "$1"
  for c in $(pgrep -P "$1"); do tree_of "$c"; done
}

status=0
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$work/times"

run_xterm() {
  "$probe" -- "${xterm_cmd[@]}" > "$work/xterm.out" || status=1
  xpid=$(field pid "$work/xterm.out")
  started+=("$xpid")
  sleep "$settle"
  xterm_pss=$(pss_kib "$xpid")
  kill "$xpid" 2>/dev/null
}

run_page() {
  local profile="$work/browser$run" bpid
  # A first start makes the profile; the measured start is the second one.
  "$probe" -- $(page_cmd "$profile") > "$work/page-primer.out" 2>/dev/null
  bpid=$(field pid "$work/page-primer.out")
  if [[ -n $bpid ]]; then
    started+=("$bpid")
    kill "$bpid" 2>/dev/null
    while kill -0 "$bpid" 2>/dev/null; do sleep 0.1; done
  fi
  "$probe" -- $(page_cmd "$profile") > "$work/page.out" 2>/dev/null || status=1
  bpid=$(field pid "$work/page.out")
  started+=("$bpid")
  sleep "$settle"
  page_pss=$(sum_pss $(tree_of "$bpid"))
  kill "$bpid" 2>/dev/null
  while kill -0 "$bpid" 2>/dev/null; do sleep 0.1; done
}

run_pelko() {
  home="$work/home$run"
  mkdir -p "$home/.config/pelko"
  # PELKO_BENCH_SETTINGS: a settings document to start with (the defaults otherwise).
  [[ -n ${PELKO_BENCH_SETTINGS:-} ]] && printf '%s' "$PELKO_BENCH_SETTINGS" > "$home/.config/pelko/settings.json"
  # A first start greets the user over its terminal: the measured start is
  # the second one.
  HOME="$home" PELKO_SHELL="$work/shell" "$pelko" >/dev/null 2>&1 &
  primer=$!
  started+=("$primer")
  # Until the page has stored that it greeted (in its local storage) and its
  # tabs (the core's session document).
  for ((i = 0; i < prime_limit * 10; i++)); do
    stored=$(cat "$home"/.local/share/*/localstorage/* 2>/dev/null | tr -d '\0')
    [[ $stored == *seenWelcome* && -s $home/.config/pelko/session.json ]] && break
    sleep 0.1
  done
  sleep 2
  kill "$primer" 2>/dev/null
  wait "$primer" 2>/dev/null
  HOME="$home" PELKO_SHELL="$work/shell" "$probe" -- "$pelko" > "$work/pelko.out" || status=1
  ppid=$(field pid "$work/pelko.out")
  started+=("$ppid")
  # Memory once start-up's own garbage is collected, as a person sees it a
  # few seconds after the prompt.
  sleep "$settle"
  own=$(own_processes "$ppid")
  start_pss=$(sum_pss $own)
  start_private=$(sum_private $own)
  start_alone=$(alone_kib $own)
  breakdown=""
  for p in $own; do breakdown+="$(cat "/proc/$p/comm") $(mib "$(pss_kib "$p")")$(each_alone "$p" $own), "; done
  if ((run == 1)); then
    # Nine more tabs, each given time to start its shell and draw. The
    # pointer over the window gives it the keys (there is no window manager).
    xdotool mousemove 640 400
    for ((t = 2; t <= 10; t++)); do
      xdotool key ctrl+shift+t
      sleep 1.5
    done
    sleep "$settle"
    ten_pss=$(sum_pss $(own_processes "$ppid"))
    ten_private=$(sum_private $(own_processes "$ppid"))
    shells_pss=$(sum_pss $(shells_of "$ppid"))
    ten_alone=$(alone_kib $(own_processes "$ppid"))
    echo "PSS after 10 tabs: pelko $(mib "$ten_pss") MiB, $(mib $(((ten_pss - start_pss) / 9))) MiB more per tab" \
      "(goal at most 8); private $(mib $(((ten_private - start_private) / 9))) MiB more per tab;" \
      "its $(shells_of "$ppid" | wc -l) shells $(mib "$shells_pss") MiB more${ten_alone:+; alone $(mib "$ten_alone") MiB, $(mib $(((ten_alone - ${start_alone:-0}) / 9))) MiB more per tab}"
    xpids=()
    for ((t = 1; t <= 10; t++)); do "${xterm_cmd[@]}" & xpids+=($!); started+=($!); done
    sleep "$settle"
    echo "PSS of 10 xterms: $(mib "$(sum_pss "${xpids[@]}")") MiB"
    kill "${xpids[@]}" 2>/dev/null
  fi
  kill "$ppid" 2>/dev/null
  wait "$ppid" 2>/dev/null
}

sides=(xterm pelko page)
for ((run = 1; run <= runs; run++)); do
  # Each run starts with another side, so that none always meets the
  # display server (and the machine) as the one before it left them.
  order=()
  for ((k = 0; k < ${#sides[@]}; k++)); do order+=("${sides[(run - 1 + k) % ${#sides[@]}]}"); done
  for side in "${order[@]}"; do
    "run_$side"
    sleep 1
  done
  echo "run $run (${order[*]}): xterm mapped $(field mapped "$work/xterm.out") ms, prompt $(field drawn "$work/xterm.out") ms," \
    "PSS $(mib "$xterm_pss") MiB; page mapped $(field mapped "$work/page.out") ms, text $(field drawn "$work/page.out") ms," \
    "PSS $(mib "$page_pss") MiB; pelko mapped $(field mapped "$work/pelko.out") ms," \
    "prompt $(field drawn "$work/pelko.out") ms," \
    "PSS $(mib "$start_pss") MiB (${breakdown%, }), private $(mib "$start_private") MiB${start_alone:+, alone $(mib "$start_alone") MiB}"
  # A run where any side's first text was not seen counts in no median.
  if [[ -n $(field drawn "$work/xterm.out") && -n $(field drawn "$work/pelko.out") && -n $(field drawn "$work/page.out") ]]; then
    echo "$(field drawn "$work/xterm.out") $(field drawn "$work/pelko.out") $xterm_pss $start_pss $start_private ${start_alone:-0} $(field drawn "$work/page.out") $page_pss" >> "$work/times"
  fi
done

if [[ ! -s $work/times ]]; then
  echo "no run saw every side's first text drawn"
  exit 1
fi
xt=$(awk '{print $1}' "$work/times" | median)
pt=$(awk '{print $2}' "$work/times" | median)
xp=$(awk '{print $3}' "$work/times" | median)
pp=$(awk '{print $4}' "$work/times" | median)
pu=$(awk '{print $5}' "$work/times" | median)
pa=$(awk '{print $6}' "$work/times" | median)
bt=$(awk '{print $7}' "$work/times" | median)
bp=$(awk '{print $8}' "$work/times" | median)
echo "launch to first prompt drawn, median of $(wc -l < "$work/times") runs: pelko $pt ms (goal at most 1000)," \
  "page $bt ms, xterm $xt ms; ratio pelko/page $(awk -v a="$pt" -v b="$bt" 'BEGIN {printf "%.2f", a / b}') (goal at most 0.7)," \
  "pelko/xterm $(awk -v a="$pt" -v b="$xt" 'BEGIN {printf "%.2f", a / b}')"
echo "PSS at start, median of $(wc -l < "$work/times") runs: pelko $(mib "$pp") MiB, page $(mib "$bp") MiB, xterm $(mib "$xp") MiB;" \
  "pelko's private memory $(mib "$pu") MiB$( ((pa > 0)) && echo ", alone on the machine $(mib "$pa") MiB (goal at most 240)")"
echo "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
