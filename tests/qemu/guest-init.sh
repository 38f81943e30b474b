#!/bin/busybox sh
# /init of the QEMU guest that tests/qemu/run boots. It loads the USB stack
# with the kernel's own FTDI driver, waits for QEMU's emulated chip, runs the
# tty build of morlix-setid with one typed ID, then the libftdi1 build with
# another, then morlix-guest-check and morlix-guest-check-tty, and reports on
# the serial console in lines that start with "@@" (plus the CHECK and FIGURE
# lines of the guest checks). The parameters come from the kernel command
# line: morlix.typed_tty=ID morlix.typed=ID morlix.children=PORT:ID,PORT:ID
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

uptime_s() { cut -d' ' -f1 /proc/uptime; }
finish() {
    echo "@@END $(uptime_s)"
    poweroff -f
}

typed=
typed_tty=
children=
for word in $(cat /proc/cmdline); do
    case "$word" in
    morlix.typed=*) typed=${word#morlix.typed=} ;;
    morlix.typed_tty=*) typed_tty=${word#morlix.typed_tty=} ;;
    morlix.children=*) children=${word#morlix.children=} ;;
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

# run_setid NAME PROGRAM ID: the dialogue with ID typed, its output as hex
# (the console turns \n into \r\n).
run_setid() {
    printf '%s\n' "$3" | timeout 30 "$2" >/tmp/setid.out 2>/tmp/setid.err
    local status=$?
    echo "@@$1-OUT $(od -An -tx1 -v /tmp/setid.out | tr -s ' \n' '  ')"
    echo "@@$1-ERR $(od -An -tx1 -v /tmp/setid.err | tr -s ' \n' '  ')"
    echo "@@$1-RC $status $(uptime_s)"
}

# The tty build leaves the chip to ftdi_sio throughout.
run_setid TTYSETID /usr/bin/morlix-setid-tty "$typed_tty"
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
timeout 60 /usr/bin/morlix-guest-check-tty "$typed" $(echo "$children" | tr ',' ' ') 2>&1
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
    echo "@@$1-RC $status"
}
# unplug_round NAME SETID LIST: the two programs of one build. The morlix
# command lists the bridges while the chip is gone (the host adds it back only
# after that) and again once it is back.
unplug_round() {
    echo "@@UNPLUG-ARM $1"
    usleep 1000000 # the host arms the firmware meanwhile
    run_setid "UNPLUG-$1" "$2" "$typed"
    wait_for 250 device_gone && echo "@@GONE-$1 $(uptime_s)" || echo "@@GONE-$1 no"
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
finish
