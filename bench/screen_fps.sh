#!/usr/bin/env bash
# Frames a second of a changing screen as a phone receives them, beside ffmpeg's own screen
# capture (x11grab) encoding with the same encoder library, preset and bitrate, in one run.
#
# A private Xvfb per size shows a picture that changes 60 times a second over the whole screen
# (tools/lumenvale-screen-painter: a textured picture panning 8 pixels a frame). Each contender
# runs in turn, round after round (ffmpeg, then each helper given, then ffmpeg again ...),
# pinned to the same cores:
#   - ffmpeg: -f x11grab -framerate 30, libx264 (veryfast, zerolatency) or libx265 (ultrafast,
#     zerolatency), constant bitrate width × height × 30 / 8, no B-frames, keyframes every 300
#     frames, every captured frame passed through (-fps_mode passthrough) to the null muxer; its
#     frames a second and CPU are read from its progress lines over the measured span;
#   - a helper (`lumenvale-host helper --port`, the encoder chosen by LUMENVALE_ENCODER) watched
#     by lumenvale-phone-sim --watch, which decodes every frame it receives; the helper's CPU is
#     read from /proc over the phone's measured span.
# Each line: size codec contender round fps cpu_ms_per_frame; then the medians.
#
# libx265 moves its threads onto every processor of the NUMA node as they start, off the cores
# given. ffmpeg therefore runs with bench/keep_affinity.c preloaded, which keeps them on the
# cores, and so does every helper named with --confine (a helper that keeps its encoder's
# threads on its processors itself needs none). After each contender's measured span the
# script counts the threads that may run outside the cores and says so when there are any.
#
#   bench/screen_fps.sh --phone build/bench/tools/lumenvale-phone-sim \
#       --painter build/bench/tools/lumenvale-screen-painter \
#       --helper after=build/bench/host/lumenvale-host [--helper before=/other/lumenvale-host] \
#       [--rounds 3] [--seconds 10] [--cores 6,7] [--painter-cores 4] [--phone-cores 5] \
#       [--sizes 1280x720,1920x1080] [--codecs h264,hevc] [--confine before]
set -euo pipefail

phone=""
painter=""
helpers=()
rounds=3
seconds=10
warmup=3
cores=6,7
painter_cores=4
phone_cores=5
sizes=1280x720,1920x1080
codecs=h264,hevc
declare -A confine
while [[ $# -gt 0 ]]; do
  case $1 in
    --phone) phone=$(realpath "$2"); shift 2 ;;
    --painter) painter=$(realpath "$2"); shift 2 ;;
    --helper) helpers+=("${2%%=*}=$(realpath "${2#*=}")"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --painter-cores) painter_cores=$2; shift 2 ;;
    --phone-cores) phone_cores=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --codecs) codecs=$2; shift 2 ;;
    --confine) confine[$2]=1; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $phone && -n $painter && ${#helpers[@]} -gt 0 ]] ||
  { echo "--phone, --painter and --helper are needed" >&2; exit 2; }

work=$(mktemp -d /tmp/lv-screen-fps-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
ticks=$(getconf CLK_TCK)
keep_affinity="$work/keep_affinity.so"
cc -O2 -shared -fPIC -o "$keep_affinity" "$(dirname "$(realpath "$0")")/keep_affinity.c"
results="$work/results"
: >"$results"

# CPU seconds (user + system, all threads) of a process so far.
cpu_of() {
  awk -v t="$ticks" '{ split($0, a, ") "); split(a[2], f, " "); printf "%.3f", (f[12] + f[13]) / t }' \
    "/proc/$1/stat"
}
now() { date +%s.%N; }

# Warns when threads of a process may run on processors outside the cores given.
cores_list=$(taskset -c "$cores" awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)
check_cores() {  # pid name
  local outside
  outside=$(cat /proc/"$1"/task/*/status 2>/dev/null |
    awk -v c="$cores_list" '/^Cpus_allowed_list/ && $2 != c { n++ } END { print n + 0 }')
  (( outside == 0 )) || echo "$2: $outside threads may run outside cores $cores" >&2
}

# One sandbox per helper, with the helper installed where the verbs trust it, and the phone's key.
declare -A sandbox paired
for entry in "${helpers[@]}"; do
  name=${entry%%=*}
  program=${entry#*=}
  sandbox[$name]="$work/sandbox-$name"
  installed="${sandbox[$name]}/Program Files/Lumenvale Host/lumenvale-host"
  mkdir -p "$(dirname "$installed")"
  cp "$program" "$installed"
  paired[$name]=0
done

run_ffmpeg() {  # size codec round
  local width=${1%x*} height=${1#*x} codec=$2 rate=$(( ${1%x*} * ${1#*x} * 30 / 8 ))
  (( rate < 2000000 )) && rate=2000000
  (( rate > 20000000 )) && rate=20000000
  local encoder=(-c:v libx264 -preset veryfast -tune zerolatency -x264-params scenecut=0)
  [[ $codec == hevc ]] && encoder=(-c:v libx265 -preset ultrafast -tune zerolatency
    -x265-params "log-level=error:scenecut=0:keyint=300:bframes=0")
  mkfifo "$work/progress"
  LD_PRELOAD=$keep_affinity taskset -c "$cores" ffmpeg -hide_banner -nostdin -loglevel error \
    -f x11grab -framerate 30 -video_size "${width}x${height}" -i "$DISPLAY" "${encoder[@]}" -b:v "$rate" -minrate "$rate" \
    -maxrate "$rate" -bufsize $((rate / 2)) -g 300 -bf 0 -fps_mode passthrough -enc_time_base 1:1000 \
    -progress "$work/progress" -stats_period 0.25 -f null - &
  local pid=$!
  local started="" frame=0 t0="" f0=0 c0=0 t1="" f1=0 c1=0
  started=$(now)
  while read -r line; do
    case $line in
      frame=*) frame=${line#frame=} ;;
      progress=*)
        local t
        t=$(now)
        if [[ -z $t0 ]]; then
          if awk -v a="$t" -v b="$started" -v w="$warmup" 'BEGIN { exit !(a - b >= w) }'; then
            t0=$t; f0=$frame; c0=$(cpu_of "$pid")
          fi
        elif awk -v a="$t" -v b="$t0" -v s="$seconds" 'BEGIN { exit !(a - b >= s) }'; then
          t1=$t; f1=$frame; c1=$(cpu_of "$pid")
          check_cores "$pid" ffmpeg
          break
        fi ;;
    esac
  done <"$work/progress"
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -f "$work/progress"
  awk -v s="$1" -v c="$codec" -v r="$3" -v t0="$t0" -v t1="$t1" -v f0="$f0" -v f1="$f1" \
    -v c0="$c0" -v c1="$c1" 'BEGIN { n = f1 - f0; printf "%s %s ffmpeg %d %.2f %.2f\n", s, c, r,
      n / (t1 - t0), (n > 0 ? (c1 - c0) * 1000 / n : 0) }' | tee -a "$results"
}

run_helper() {  # name size codec round
  local name=$1 root=${sandbox[$1]}
  local installed="$root/Program Files/Lumenvale Host/lumenvale-host"
  local port=47020
  while ss -Htln "sport = :$port" | grep -q .; do port=$((port + 1)); done
  local log="$root/helper-$2-$3-$4.log"
  mkfifo "$work/helper-in"
  local preload=""
  [[ -n ${confine[$name]:-} ]] && preload=$keep_affinity
  LD_PRELOAD=$preload LV_ROOT=$root COMPUTERNAME=bench LUMENVALE_ENCODER="software $3" \
    taskset -c "$cores" "$installed" helper --port "$port" <"$work/helper-in" 2>"$log" &
  local pid=$!
  exec {hold}>"$work/helper-in"
  for _ in $(seq 200); do
    grep -q "listening on port $port" "$log" 2>/dev/null && break
    sleep 0.1
  done
  mkfifo "$work/phone-out"
  taskset -c "$phone_cores" "$phone" --port "$port" --name "Bench phone" --key "$root/phone.key" \
    --watch "$warmup" --watch "$seconds" >"$work/phone-out" &
  local phone_pid=$!
  local watching=0 c0=0 c1=0 fps="" line
  while read -r line; do
    case $line in
      code\ *)
        if [[ ${paired[$name]} -eq 0 ]]; then
          for _ in $(seq 50); do
            LV_ROOT=$root "$installed" pair "${line#code }" >/dev/null 2>&1 && paired[$name]=1 && break
            sleep 0.1
          done
        fi ;;
      watching)
        watching=$((watching + 1))
        [[ $watching -eq 2 ]] && c0=$(cpu_of "$pid") ;;
      watched\ *)
        if [[ $watching -eq 2 ]]; then
          c1=$(cpu_of "$pid")
          check_cores "$pid" "$name"
          # watched N pictures W H in S s: F fps, E errors
          fps=$(awk '{ print ($2 - 1) / $7 }' <<<"$line")
          frames=$(awk '{ print $2 - 1 }' <<<"$line")
        fi ;;
      failed:*) echo "$name: $line" >&2 ;;
    esac
  done <"$work/phone-out"
  wait "$phone_pid" 2>/dev/null || true
  echo stop >&"$hold"
  exec {hold}>&-
  wait "$pid" 2>/dev/null || true
  rm -f "$work/helper-in" "$work/phone-out"
  [[ -n $fps ]] || { echo "$2 $3 $name $4 failed" | tee -a "$results"; return; }
  awk -v s="$2" -v c="$3" -v n="$name" -v r="$4" -v fps="$fps" -v f="$frames" -v c0="$c0" \
    -v c1="$c1" 'BEGIN { printf "%s %s %s %d %.2f %.2f\n", s, c, n, r, fps, (c1 - c0) * 1000 / f }' |
    tee -a "$results"
}

echo "size codec contender round fps cpu_ms_per_frame"
for size in ${sizes//,/ }; do
  mkfifo "$work/display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  pids+=("$xvfb")
  read -r -t 20 number <"$work/display"
  rm -f "$work/display"
  export DISPLAY=:$number
  taskset -c "$painter_cores" "$painter" --rate 60 >"$work/painter-$size" 2>&1 &
  painting=$!
  pids+=("$painting")
  sleep 2
  for codec in ${codecs//,/ }; do
    for round in $(seq "$rounds"); do
      run_ffmpeg "$size" "$codec" "$round"
      for entry in "${helpers[@]}"; do run_helper "${entry%%=*}" "$size" "$codec" "$round"; done
    done
  done
  kill "$painting" 2>/dev/null || true
  wait "$painting" 2>/dev/null || true
  echo "painter at $size: $(cat "$work/painter-$size")"
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
done

echo "medians: size codec contender fps cpu_ms_per_frame (ratio to ffmpeg: fps, cpu per frame)"
awk '$6 != "" && $5 != "failed" { key = $1 " " $2 " " $3; fps[key] = fps[key] " " $5; cpu[key] = cpu[key] " " $6 }
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    for (key in fps) { mf[key] = median(fps[key]); mc[key] = median(cpu[key]) }
    for (key in fps) {
      split(key, k, " "); ref = k[1] " " k[2] " ffmpeg"
      printf "%s %.2f %.2f (%.2fx, %.2fx)\n", key, mf[key], mc[key], mf[key] / mf[ref], mc[key] / mc[ref]
    }
  }' "$results" | sort
