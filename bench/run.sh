#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every performance figure of the project in one table, each beside a
# reference measured in the same run. Medians of repeated runs; nothing
# here is a test. Usage: bench/run.sh build-release
set -uo pipefail
build=${1:-build-release}
top=$(cd "$(dirname "$0")/.." && pwd)
desktop="$top/scripts/test-desktop.sh"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Interleaved, so that a figure and its reference see the same moments of a
# shared machine.
reps=(--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
      --benchmark_report_aggregates_only=true --benchmark_format=csv)

echo "measuring (about twelve minutes)..." >&2
"$build/bench/blocker_bench" "${reps[@]}" >"$out/blocker.csv" 2>/dev/null
"$build/bench/curtain_bench" "${reps[@]}" >"$out/curtain.csv" 2>/dev/null
"$build/bench/icon_bench" "${reps[@]}" >"$out/icon.csv" 2>/dev/null
"$desktop" -- "$build/bench/post_bench" "${reps[@]}" >"$out/post.csv" 2>/dev/null
"$desktop" -- "$build/bench/tick_bench" "${reps[@]}" >"$out/tick.csv" 2>/dev/null
bash "$top/bench/process.sh" "$build/kivora" >"$out/process.txt"
"$desktop" --panel -- bash "$top/bench/app.sh" "$build" idle first quiet >"$out/app1.txt" 2>/dev/null
"$desktop" --monitors 3 --panel -- bash "$top/bench/app.sh" "$build" quiet >"$out/app3.txt" 2>/dev/null
"$desktop" --size 3840x2160 --panel -- bash "$top/bench/app.sh" "$build" first quiet hold >"$out/app4k.txt" 2>/dev/null
"$desktop" --monitors 3 --size 3840x2160 --panel -- bash "$top/bench/app.sh" "$build" cleaning >"$out/app3x4k.txt" 2>/dev/null
# kivora-inputd on uinput devices, in a QEMU guest under software emulation.
"$top/scripts/guest.sh" -- "$build/bench/inputd_bench" 2000 30 >"$out/inputd.txt" 2>/dev/null
# In a QEMU guest (software emulation): a uinput button → kivora-inputd →
# the helper backend's tap → the hold.
"$top/scripts/guest.sh" --cache "$build/guest-cache" --timeout 300 -- \
    "$build/bench/evdev_hold_bench" "$build/inputd/kivora-inputd" 500 >"$out/evdevhold.txt" 2>/dev/null
"$top/scripts/wayland-desktop.sh" --outputs 1 --size 3840x2160 -- bash "$top/bench/wayland.sh" "$build" >"$out/wayland.txt" 2>/dev/null
# kivora-inputd as installed (the packages of make deb, built here as it
# builds them, into the same folder), in the guest that boots systemd:
# connect to its answer, and a menu click to the input taken, each beside a
# bare service of the same socket activation.
"$top/scripts/package.sh" "$build" >"$out/package.log" 2>&1 || { echo "make deb's packages failed:" >&2; tail -n 20 "$out/package.log" >&2; }
bash "$top/bench/inputd_systemd.sh" "$build" "$build" >"$out/inputdsys.txt" 2>/dev/null

# The reference for the icon: its artwork as SVG, rendered by rsvg-convert.
"$build/bench/icon_svg" "$out/icon.svg"
ms_of() {  # median wall time of a command over 7 runs, in ms
    for _ in 1 2 3 4 5 6 7; do
        t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
        echo $(((t1 - t0) / 1000))
    done | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[4]/1000}'
}
rsvg_all() { for n in 16 32 32 64 128 256 256 512 512 1024; do rsvg-convert -w $n -h $n "$out/icon.svg" -o "$out/r$n.png" || return 1; done; }
rsvg1024=$(ms_of rsvg-convert -w 1024 -h 1024 "$out/icon.svg" -o "$out/r.png")
rsvg10=$(ms_of rsvg_all)

# A Google Benchmark median, in the unit it was reported in: file, name, column.
gb() { awk -F, -v n="\"$2_median\"" -v c="$3" 'NR == 1 { for (i = 1; i <= NF; i++) { h = $i; gsub(/"/, "", h); col[h] = i } } $1 == n { v = $col[c]; gsub(/"/, "", v); print v }' "$1"; }
line() { grep -F "$2" "$1" | head -n1 | awk '{print $(NF-2+'"${3:-0}"')}'; }
delta() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "") printf "%+.1f MB", a - b; else print "-" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }

num() { awk -v v="$1" -v d="$2" 'BEGIN { if (v == "") print ""; else printf "%.*f", d, v }'; }
key=$(gb "$out/blocker.csv" BM_Handle_Key real_time)
button=$(gb "$out/blocker.csv" BM_Handle_ButtonDown real_time)
lockmap=$(gb "$out/blocker.csv" BM_Reference_LockAndMapIncrement real_time)
lockclock=$(gb "$out/blocker.csv" BM_Reference_LockMapIncrementAndUptime real_time)
pair=$(gb "$out/blocker.csv" BM_Handle_ButtonPressRelease real_time)
post=$(gb "$out/post.csv" BM_PostToHandle/real_time per_event_us | awk '{printf "%.1f", $1 * 1e6}')
bare=$(gb "$out/post.csv" BM_Reference_BareGrabClient/real_time per_event_us | awk '{printf "%.1f", $1 * 1e6}')
d1080=$(gb "$out/curtain.csv" BM_CurtainLook_Draw/1920/1080 real_time)
f1080=$(gb "$out/curtain.csv" BM_Reference_Fill/1920/1080 real_time)
d2160=$(gb "$out/curtain.csv" BM_CurtainLook_Draw/3840/2160 real_time)
f2160=$(gb "$out/curtain.csv" BM_Reference_Fill/3840/2160 real_time)
ring2160=$(gb "$out/curtain.csv" BM_CurtainLook_DrawRing/3840/2160 real_time)
tick1=$(gb "$out/tick.csv" BM_AppTick/1 real_time)
tick3=$(gb "$out/tick.csv" BM_AppTick/3 real_time)
shown3=$(gb "$out/tick.csv" BM_AppTickAndDisplay/3 real_time)
png=$(gb "$out/icon.csv" BM_AppIcon_Png1024 real_time)
icons=$(grep -F -- "--icons" "$out/process.txt" | awk '{print $NF}')
render=$(grep -F -- "--render" "$out/process.txt" | awk '{print $NF}')
selftest=$(grep -F -- "--selftest" "$out/process.txt" | awk '{printf "%.3f", $NF / 1000}')
# A figure of app.sh: file, name, field (1 measured, 2 reference).
app() { awk -v n="$2" -v f="$(($3 + 1))" '$1 == n { print $f }' "$1"; }
rssK=$(app "$out/app1.txt" idle-rss 1); rssR=$(app "$out/app1.txt" idle-rss 2)
launchK=$(app "$out/app1.txt" launch 1); launchR=$(app "$out/app1.txt" launch 2)
first1080=$(app "$out/app1.txt" first-rss 1); first2160=$(app "$out/app4k.txt" first-rss 1)
busyRss=$(app "$out/app3x4k.txt" cleaning-rss 1); busyIdle=$(app "$out/app3x4k.txt" cleaning-rss 2)
cpu1=$(app "$out/app1.txt" quiet-cpu 1); tick1080=$(app "$out/app1.txt" quiet-cpu 2)
cpu3=$(app "$out/app3.txt" quiet-cpu 1); tick3x=$(app "$out/app3.txt" quiet-cpu 2)
cpu4k=$(app "$out/app4k.txt" quiet-cpu 1); tick4k=$(app "$out/app4k.txt" quiet-cpu 2)
cpuSway=$(app "$out/wayland.txt" wayland-quiet-cpu 1); tickSway=$(app "$out/wayland.txt" wayland-quiet-cpu 2)
start4k=$(app "$out/app4k.txt" start-cpu 1); start3x=$(app "$out/app3.txt" start-cpu 1)
held=$(app "$out/app4k.txt" hold-cpu 1); heldQuiet=$(app "$out/app4k.txt" hold-cpu 2)
# A figure of inputd_bench: name, field (1 median, 2 p99).
inputd() { awk -v n="$1" -v f="$(($2 + 1))" '$1 == n { print $f }' "$out/inputd.txt"; }
btnHelper=$(inputd button-helper-us 1); btnHelper99=$(inputd button-helper-us 2); btnPlain=$(inputd button-plain-us 1)
plugGrab=$(inputd plug-grabbed-ms 1); plugGrab99=$(inputd plug-grabbed-ms 2); plugUdev=$(inputd plug-announced-ms 1)
# A figure of inputd_systemd.sh: name, field (1 the helper, 2 the bare service).
sysd() { awk -v n="$1" -v f="$(($2 + 1))" '$1 == n { print $f }' "$out/inputdsys.txt"; }
key=$(num "$key" 1); button=$(num "$button" 1); lockmap=$(num "$lockmap" 1)
lockclock=$(num "$lockclock" 1); pair=$(num "$pair" 1)
d1080=$(num "$d1080" 2); f1080=$(num "$f1080" 2); d2160=$(num "$d2160" 2); f2160=$(num "$f2160" 2)
tick1=$(num "$tick1" 3); tick3=$(num "$tick3" 3); png=$(num "$png" 1); ring2160=$(num "$ring2160" 2)
# Per curtain: three curtains' tick, with and without its display, over three.
shownEach=$(awk -v v="$shown3" 'BEGIN { if (v != "") printf "%.3f", v / 3 }')
markEach=$(awk -v v="$tick3" 'BEGIN { if (v != "") printf "%.3f", v / 3 }')

echo
echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores, $(uname -sr); $(date -u +%Y-%m-%d)"
echo
row "figure" "measured" "reference (same run)" "reference" "ratio" "target"
row "---" "---:" "---" "---:" "---:" "---"
row "Blocker.handle, key path (ns)" "$key" "uncontended lock + map increment" "$lockmap" "$(ratio "$key" "$lockmap")" "≤ 50, ratio ≤ 1.5"
row "Blocker.handle, button-down path (ns)" "$button" "uncontended lock + map increment" "$lockmap" "$(ratio "$button" "$lockmap")" "≤ 50, ratio ≤ 1.5"
row "Blocker.handle, button-down path (ns)" "$button" "the same + one CLOCK_BOOTTIME read" "$lockclock" "$(ratio "$button" "$lockclock")" "report"
row "Blocker.handle, press + release (ns)" "$pair" "—" "" "" "report"
evhold=$(awk '/^hold_latency_us/ {printf "%.0f", $3}' "$out/evdevhold.txt")
evhold99=$(awk '/^hold_latency_us/ {printf "%.0f", $5}' "$out/evdevhold.txt")
row "uinput button to Kivora's hold through kivora-inputd, guest (µs, median)" "$evhold" "the same, 99th percentile" "$evhold99" "" "≤ 1000"
row "XTest post to handle under Xvfb (µs/event)" "$post" "bare X client, same grab" "$bare" "$(ratio "$post" "$bare")" "ratio ≤ 1.5"
row "button on a uinput mouse → kivora-inputd → client's Button, guest under TCG (µs, median)" "$btnHelper" "the same button to a plain reader of the node" "$btnPlain" "$(ratio "$btnHelper" "$btnPlain")" "≤ 1000"
row "the same, p99 (µs)" "$btnHelper99" "—" "" "" "report"
row "keyboard plugged in during a lock → grabbed, guest (ms, median)" "$plugGrab" "plug-in → udev's announcement" "$plugUdev" "$(ratio "$plugGrab" "$plugUdev")" "report"
row "the same, p99 (ms)" "$plugGrab99" "—" "" "" "report"
for f in allowed locked; do
    row "connect → $f, kivora-inputd started by the connection, systemd guest (ms, median)" "$(sysd $f-cold 1)" \
        "a bare service of the same socket activation" "$(sysd $f-cold 2)" "$(ratio "$(sysd $f-cold 1)" "$(sysd $f-cold 2)")" "≤ 1.5 × reference"
    row "connect → $f, kivora-inputd running, systemd guest (ms, median)" "$(sysd $f-warm 1)" \
        "the bare service, running" "$(sysd $f-warm 2)" "$(ratio "$(sysd $f-warm 1)" "$(sysd $f-warm 2)")" "≤ 1.5 × reference"
done
row "menu click 始める → input taken and curtains up, kivora-inputd running, systemd guest (ms, median)" "$(sysd click-warm 1)" \
    "the same Kivora on the bare service" "$(sysd click-warm 2)" "$(ratio "$(sysd click-warm 1)" "$(sysd click-warm 2)")" "≤ 1.5 × reference"
row "kivora-inputd started during the running figures" "$(sysd starts 1)" "—" "" "" "0"
row "CurtainLook.draw 1920 × 1080 (ms)" "$d1080" "full-surface fill" "$f1080" "$(ratio "$d1080" "$f1080")" "≤ 2"
row "CurtainLook.draw 3840 × 2160 (ms)" "$d2160" "full-surface fill" "$f2160" "$(ratio "$d2160" "$f2160")" "≤ 6"
row "CurtainLook.draw over the ring's rectangle, 3840 × 2160 (ms)" "$ring2160" "the whole frame" "$d2160" "$(ratio "$ring2160" "$d2160")" "report"
row "App.tick, one curtain (µs)" "$tick1" "—" "" "" "report"
row "App.tick, three curtains (µs)" "$tick3" "—" "" "" "report"
row "App.tick and its display, nothing changed, per curtain of three (µs)" "$shownEach" "App.tick alone, per curtain" "$markEach" "$(ratio "$shownEach" "$markEach")" "≤ 5"
row "AppIcon.png(1024) (ms)" "$png" "rsvg-convert of the SVG at 1024" "$rsvg1024" "$(ratio "$png" "$rsvg1024")" "≤ 40, ratio ≤ 1"
row "--icons, ten files, wall (ms)" "$icons" "rsvg-convert at the ten sizes" "$rsvg10" "$(ratio "$icons" "$rsvg10")" "≤ 150, ratio ≤ 1"
row "--render 1920 × 1080, wall (ms)" "$render" "—" "" "" "report"
row "--selftest, wall (s)" "$selftest" "its own waits" "1.6" "$(ratio "$selftest" 1.6)" "≤ 1.7"
row "idle RSS of the tray instance (MB)" "$rssK" "minimal GTK tray program" "$rssR" "$(ratio "$rssK" "$rssR")" "≤ 30, ratio ≤ 1.3"
row "idle RSS, first GTK client, 3840 × 2160 (MB)" "$first2160" "the same at 1920 × 1080" "$first1080" "$(delta "$first2160" "$first1080")" "within 5 MB"
row "RSS during a cleaning, 3 × 3840 × 2160 (MB)" "$busyRss" "the same instance idle" "$busyIdle" "$(delta "$busyRss" "$busyIdle")" "≤ idle + 10"
row "launch to status item registered (ms)" "$launchK" "minimal GTK tray program" "$launchR" "$(ratio "$launchK" "$launchR")" "ratio ≤ 1.5"
row "CPU, quiet cleaning, 1920 × 1080, Xvfb (% of a core)" "$cpu1" "GTK program woken 30×/s" "$tick1080" "$(ratio "$cpu1" "$tick1080")" "≤ 10"
row "CPU, quiet cleaning, 3840 × 2160, Xvfb (% of a core)" "$cpu4k" "GTK program woken 30×/s" "$tick4k" "$(ratio "$cpu4k" "$tick4k")" "≤ 1"
row "CPU, quiet cleaning, 3840 × 2160, headless sway, curtains and compositor (% of a core)" "$cpuSway" "GTK program woken 30×/s" "$tickSway" "$(ratio "$cpuSway" "$tickSway")" "≤ 1"
row "CPU, quiet cleaning, three 1920 × 1080 screens, Xorg (% of a core)" "$cpu3" "GTK program woken 30×/s" "$tick3x" "$(ratio "$cpu3" "$tick3x")" "≤ 1"
row "CPU of a cleaning's first second, 3840 × 2160, Xvfb (ms)" "$start4k" "the same, three 1920 × 1080 screens, Xorg" "$start3x" "" "report"
row "CPU, button held, 3840 × 2160, five 3 s holds (% of a core)" "$held" "cleaning, no button held" "$heldQuiet" "$(ratio "$held" "$heldQuiet")" "≤ 10"
