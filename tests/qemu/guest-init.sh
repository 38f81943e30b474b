#!/bin/busybox sh
# /init of the QEMU guest that tests/qemu/run boots. It loads the USB stack
# with the kernel's own FTDI driver, waits for QEMU's emulated chip, runs the
# tty build of morlix-setid with one typed ID, then the libftdi1 build with
# another, then morlix-guest-check and morlix-guest-check-tty, and reports on
# the serial console in lines that start with "@@" (plus the CHECK and FIGURE
# lines of the guest checks). The parameters come from the kernel command
# line: morlix.typed_tty=ID morlix.typed=ID morlix.children=PORT:ID,PORT:ID,
# morlix.cycles=N (the unplug cycles of one process) and morlix.mutate=VARIANT
# for a deliberately broken run (see tests/qemu/run). The host answers on the
# console's input: a line "go" once it is ready for the next step of a round,
# "held" once the firmware keeps a reply back.
# An initramfs packed without root has no /dev/console node, and then the
# kernel starts /init with no console: devtmpfs brings it.
/bin/busybox mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox mkdir -p /usr/bin /usr/sbin /sbin
/bin/busybox --install -s
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mkdir -p /tmp
# The host's answers on the console must not come back as output.
stty -echo 2>/dev/null

uptime_s() { cut -d' ' -f1 /proc/uptime; }
finish() {
    echo "@@END $(uptime_s)"
    poweroff -f
}

typed=
typed_tty=
children=
cycles=3
mutate=
for word in $(cat /proc/cmdline); do
    case "$word" in
    morlix.typed=*) typed=${word#morlix.typed=} ;;
    morlix.typed_tty=*) typed_tty=${word#morlix.typed_tty=} ;;
    morlix.children=*) children=${word#morlix.children=} ;;
    morlix.cycles=*) cycles=${word#morlix.cycles=} ;;
    morlix.mutate=*) mutate=${word#morlix.mutate=} ;;
    esac
done
echo "@@BOOTED $(uptime_s)"

for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    insmod /lib/modules/$module.ko || echo "@@INSMOD-FAILED $module"
done

device=
tries=0
while [ -z "$device" ] && [ $tries -lt 500 ]; do
    for vendor in /sys/bus/usb/devices/*/idVendor; do
        [ "$(cat "$vendor" 2>/dev/null)" = 0403 ] && device=$(dirname "$vendor")
    done
    [ -n "$device" ] || usleep 20000
    tries=$((tries + 1))
done
if [ -z "$device" ]; then
    echo "@@NODEVICE $(uptime_s)"
    finish
fi
interface=$(basename "$device"):1.0
echo "@@DEVICE $(basename "$device") $(cat "$device/idProduct") $(uptime_s)"

# ftdi_sio binds asynchronously after the device appears.
sio_bound() { [ -e /sys/bus/usb/drivers/ftdi_sio/$interface ]; }
tries=0
while ! sio_bound && [ $tries -lt 250 ]; do
    usleep 20000
    tries=$((tries + 1))
done
sio_bound && echo "@@SIO-BEFORE bound" || echo "@@SIO-BEFORE unbound"

# wait_for TRIES COMMAND...: until COMMAND succeeds, 20 ms apart.
wait_for() {
    local tries=$1
    shift
    while ! "$@" && [ "$tries" -gt 0 ]; do
        usleep 20000
        tries=$((tries - 1))
    done
    "$@"
}
tty_name() { ls /sys/bus/usb-serial/devices 2>/dev/null | head -n1; }
tty_present() { t=$(tty_name) && [ -n "$t" ] && [ -c "/dev/$t" ]; }
wait_for 100 tty_present
tty=$(tty_name)
echo "@@TTY-BEFORE ${tty:-none} $(cat /sys/bus/usb-serial/devices/$tty/latency_timer 2>/dev/null)"

# The emulated chip's USB device in sysfs, or nothing.
chip() {
    for vendor in /sys/bus/usb/devices/*/idVendor; do
        [ "$(cat "$vendor" 2>/dev/null)" = 0403 ] && dirname "$vendor" && return 0
    done
    return 1
}
# holder_fds PID: the device nodes PID holds open, or "none".
holder_fds() {
    local found= fd target
    for fd in /proc/$1/fd/*; do
        target=$(readlink "$fd" 2>/dev/null) || continue
        case "$target" in /dev/ttyUSB* | /dev/bus/usb/*) found="$found $target" ;; esac
    done
    echo "${found:- none}"
}
holds_device() { [ "$(holder_fds "$1")" != " none" ]; }
waits_on_input() { [ "$(cat /proc/$1/wchan 2>/dev/null)" = pipe_read ]; }
# watch_read NAME PID DEV: follows PID's kernel wait, sampled as fast as
# builtins allow, from the typed ID until DEV (the chip in sysfs) is gone.
# The samples fall in three spans: before the host's "held" (the firmware has
# taken the request and keeps its reply back, so the program can only wait
# in its read), a window of $watch_samples samples after it, ended by
# @@NAME-WATCHED, which the host waits for before it removes the chip, and
# the rest. Each span is reported as runs of equal samples, as in
# "do_sys_poll*50,-*2" ("-": running, no wait), for the host to judge.
watch_samples=50
watch_read() {
    local how=exited run state last= span=before n=0 prev= count=0 runs= before= window= gone
    local watched=$3
    while :; do
        [ -e "$watched" ] || { how=gone; break; }
        if [ $span = before ] && [ -e /tmp/held ]; then
            before=$runs${prev:+,$prev*$count}
            runs= prev= count=0 span=window
        fi
        read -r _ _ run _ </proc/$2/stat 2>/dev/null || break
        [ "$run" = Z ] && break
        # wchan ends without a newline, so read fails but fills state.
        state=
        read -r state </proc/$2/wchan 2>/dev/null
        if [ -z "$state" ] || [ "$state" = 0 ]; then state=-; else last=$state; fi
        if [ "$state" = "$prev" ]; then
            count=$((count + 1))
        else
            runs=$runs${prev:+,$prev*$count}
            prev=$state count=1
        fi
        if [ $span = window ]; then
            n=$((n + 1))
            if [ $n -ge $watch_samples ]; then
                window=$runs,$prev*$count
                runs= prev= count=0 span=after
                echo "@@$1-WATCHED"
            fi
        fi
    done
    runs=$runs${prev:+,$prev*$count}
    case $span in
    before) before=$runs ;;
    window) window=$runs ;;
    *) ;;
    esac
    [ $span = after ] || runs=
    # The program can see the removal, and end, before sysfs lets go of the
    # device.
    chip_gone() { [ ! -e "$watched" ]; }
    [ "$how" = exited ] && wait_for 50 chip_gone && how=gone-after-exit
    gone=$(uptime_s)
    echo "@@$1-WAITS before=${before#,} window=${window#,} after=${runs#,}"
    echo "@@$1-INREAD $how ${last:-none} $gone"
}
# run_setid NAME PROGRAM ID [unplug]: the dialogue with ID typed, its output
# as hex (the console turns \n into \r\n). While it holds the bridge and
# waits for the ID, the guest reports what it holds: its open device nodes,
# the driver of the chip's interface and the ttyUSB nodes. With "unplug" the
# host is asked to arm the firmware first, and the guest then follows the
# program's kernel wait until the chip is gone (watch_read).
run_setid() {
    local pid status state dev interface reader=
    rm -f /tmp/setid.in /tmp/held
    mkfifo /tmp/setid.in
    # The typing end first, opened for reading and writing, which never
    # blocks: an open for writing alone waits for the program's open, and a
    # signal meanwhile (init reaps every orphan) fails it, and ends init.
    exec 3<>/tmp/setid.in
    # busybox's timeout runs the program under its own pid.
    timeout 30 "$2" </tmp/setid.in >/tmp/setid.out 2>/tmp/setid.err 3>&- &
    pid=$!
    wait_for 250 holds_device $pid && wait_for 250 waits_on_input $pid
    dev=$(chip)
    interface=$(basename "$dev"):1.0
    echo "@@$1-FDS$(holder_fds $pid)"
    echo "@@$1-DRIVER $(basename "$(readlink "$dev/$interface/driver")" 2>/dev/null)"
    echo "@@$1-TTYNODES $(ls /dev | grep '^ttyUSB' | tr '\n' ' ')"
    if [ "$4" = unplug ]; then
        echo "@@UNPLUG-ARM $1"
        read -t 30 -r state
        # The host's "held" comes while this shell samples.
        (read -t 30 -r word && [ "$word" = held ] && : >/tmp/held) </dev/console &
        reader=$!
    fi
    printf '%s\n' "$3" >&3
    exec 3>&-
    if [ "$4" = unplug ]; then
        watch_read "$1" $pid "$dev"
        kill $reader 2>/dev/null
    fi
    wait $pid
    status=$?
    echo "@@$1-OUT $(od -An -tx1 -v /tmp/setid.out | tr -s ' \n' '  ')"
    echo "@@$1-ERR $(od -An -tx1 -v /tmp/setid.err | tr -s ' \n' '  ')"
    echo "@@$1-RC $status $(uptime_s)"
}

# The tty build leaves the chip to ftdi_sio throughout.
run_setid TTYSETID /usr/bin/morlix-setid-tty "$typed_tty"
# A run that the host must see fail for the kernel's panic.
[ "$mutate" = kernel-panic ] && echo c >/proc/sysrq-trigger
sio_bound && echo "@@SIO-AFTER-TTY bound" || echo "@@SIO-AFTER-TTY unbound"

run_setid SETID /usr/bin/morlix-setid "$typed"
# libftdi1 hands the chip back to ftdi_sio on close, and the tty returns.
wait_for 100 sio_bound && echo "@@SIO-AFTER bound" || echo "@@SIO-AFTER unbound"
wait_for 100 tty_present && echo "@@TTY-AFTER $(tty_name)" || echo "@@TTY-AFTER none"

# Should it not have, the guest checks still meet ftdi_sio.
sio_bound || echo -n "$interface" >/sys/bus/usb/drivers/ftdi_sio/bind 2>/dev/null
echo "@@CHECK-BEGIN"
timeout 60 /usr/bin/morlix-guest-check "$typed" $(echo "$children" | tr ',' ' ') 2>&1
echo "@@CHECK-RC $? $(uptime_s)"
wait_for 100 tty_present
echo "@@TTYCHECK-BEGIN"
MORLIX_GUEST_MUTATE=$mutate timeout 60 /usr/bin/morlix-guest-check-tty "$typed" $(echo "$children" | tr ',' ' ') 2>&1
echo "@@TTYCHECK-RC $? $(uptime_s)"

# Unplugged mid-exchange: for each build the host has the firmware leave the
# next request unanswered, removes the chip while the dialogue waits for the
# reply, and adds it back once the dialogue has ended. The dialogue must fail
# with the library's message; a new run must find the chip and set the ID.
device_present() {
    for vendor in /sys/bus/usb/devices/*/idVendor; do
        [ "$(cat "$vendor" 2>/dev/null)" = 0403 ] && return 0
    done
    return 1
}
device_gone() { ! device_present; }
sio_any() { ls /sys/bus/usb/drivers/ftdi_sio 2>/dev/null | grep -q :; }
# run_list NAME PROGRAM: `PROGRAM --json list`, its output as hex.
run_list() {
    timeout 30 "$2" --json list >/tmp/list.out 2>/tmp/list.err
    local status=$?
    echo "@@$1-OUT $(od -An -tx1 -v /tmp/list.out | tr -s ' \n' '  ')"
    echo "@@$1-ERR $(od -An -tx1 -v /tmp/list.err | tr -s ' \n' '  ')"
    echo "@@$1-RC $status"
}
# unplug_round NAME SETID LIST: the two programs of one build. The morlix
# command lists the bridges while the chip is gone (the host adds it back only
# after that) and again once it is back.
unplug_round() {
    run_setid "UNPLUG-$1" "$2" "$typed" unplug
    wait_for 100 device_gone && echo "@@GONE-$1 $(uptime_s)" || echo "@@GONE-$1 no"
    run_list "LIST-GONE-$1" "$3"
    echo "@@LISTED-GONE-$1"
    # It may come back on another port of the controller.
    if wait_for 500 device_present && wait_for 250 sio_any && wait_for 100 tty_present; then
        echo "@@BACK-$1 $(tty_name) $(ls /sys/bus/usb/drivers/ftdi_sio | grep :)"
    else
        echo "@@BACK-$1 no"
    fi
    run_list "LIST-BACK-$1" "$3"
    run_setid "REPLUG-$1" "$2" "$typed"
}
unplug_round libftdi /usr/bin/morlix-setid /usr/bin/morlix
unplug_round tty /usr/bin/morlix-setid-tty /usr/bin/morlix-tty

# Unplugged again and again under one process: the guest check opens, has an
# exchange cut by the removal (the host holds the reply back and pulls the
# chip after @@CYCLES-ARM, adds it back after @@CYCLES-GONE), closes and
# opens again, and must hold no more descriptors or threads than it began with.
cycles_round() {
    timeout 120 "$2" --unplug-cycles "$cycles" "$typed" 2>&1
    echo "@@CYCLES-$1-RC $? $(uptime_s)"
}
cycles_round libftdi /usr/bin/morlix-guest-check
cycles_round tty /usr/bin/morlix-guest-check-tty

# Pulled during a reset: the guest check resets the port over and over, the
# host removes the chip once it has said "go", and every FT_ResetPort must
# return within its bound. The chip comes back for the next round.
reset_round() {
    timeout 60 "$2" --reset-unplug 2>&1
    echo "@@RESET-$1-RC $? $(uptime_s)"
    # What the kernel made of it, for the figures.
    dmesg | grep -i usb | tail -n 8 | sed "s/^/@@KLOG-$1 /"
    wait_for 100 device_gone
    echo "@@RESET-LISTED-$1"
    if wait_for 500 device_present && wait_for 250 sio_any && wait_for 100 tty_present; then
        echo "@@RESET-BACK-$1 $(tty_name)"
    else
        echo "@@RESET-BACK-$1 no"
    fi
}
reset_round libftdi /usr/bin/morlix-guest-check
reset_round tty /usr/bin/morlix-guest-check-tty
finish
