#!/bin/busybox sh
# /init of the QEMU guest that tests/qemu/run boots. It loads the USB stack
# with the kernel's own FTDI driver, waits for QEMU's emulated chip, runs the
# hardware build of morlix-setid with a typed ID and then morlix-guest-check,
# and reports on the serial console in lines that start with "@@" (plus the
# CHECK and FIGURE lines of the guest check). The parameters come from the
# kernel command line: morlix.typed=ID morlix.children=PORT:ID,PORT:ID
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
children=
for word in $(cat /proc/cmdline); do
    case "$word" in
    morlix.typed=*) typed=${word#morlix.typed=} ;;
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

printf '%s\n' "$typed" | timeout 30 /usr/bin/morlix-setid >/tmp/setid.out 2>/tmp/setid.err
status=$?
# The console turns \n into \r\n: the output crosses it as hex.
echo "@@SETID-OUT $(od -An -tx1 -v /tmp/setid.out | tr -s ' \n' '  ')"
echo "@@SETID-ERR $(od -An -tx1 -v /tmp/setid.err | tr -s ' \n' '  ')"
echo "@@SETID-RC $status $(uptime_s)"
sio_bound && echo "@@SIO-AFTER bound" || echo "@@SIO-AFTER unbound"

# Hand the chip back to ftdi_sio, so that the guest check meets it too.
echo -n "$interface" >/sys/bus/usb/drivers/ftdi_sio/bind 2>/dev/null
echo "@@CHECK-BEGIN"
timeout 60 /usr/bin/morlix-guest-check "$typed" $(echo "$children" | tr ',' ' ') 2>&1
echo "@@CHECK-RC $? $(uptime_s)"
finish
