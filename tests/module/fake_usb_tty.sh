#!/bin/sh
# fake_usb_tty.sh PTY_SLAVE CMD...: run CMD where /dev/ttyACM0 is PTY_SLAVE and the
# system lists it as a USB CDC-ACM device 1209:4122. Meant for a private mount
# namespace (unshare -m --propagation private); the real /sys and /dev are untouched.
set -e
PTY=$1; shift
mount -t tmpfs fakesys /sys
D=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1
mkdir -p /sys/class/tty /sys/bus/usb /sys/bus/pci "$D/1-1:1.0/tty/ttyACM0"
ln -s ../../../bus/pci /sys/devices/pci0000:00/0000:00:14.0/subsystem
ln -s ../../../../bus/usb /sys/devices/pci0000:00/0000:00:14.0/usb1/subsystem
ln -s ../../../../../bus/usb "$D/subsystem"
printf 'DEVTYPE=usb_device\nPRODUCT=1209/4122/100\n' > "$D/uevent"
echo 1209 > "$D/idVendor"; echo 4122 > "$D/idProduct"
echo "Sim Maker" > "$D/manufacturer"; echo "Sim Cal Module" > "$D/product"; echo "SIM0001" > "$D/serial"
ln -s ../../../../../../bus/usb "$D/1-1:1.0/subsystem"
printf 'DEVTYPE=usb_interface\nDRIVER=cdc_acm\n' > "$D/1-1:1.0/uevent"
T="$D/1-1:1.0/tty/ttyACM0"
ln -s ../../../../../../../../class/tty "$T/subsystem"
echo 166:0 > "$T/dev"
ln -s ../../../1-1:1.0 "$T/device"          # without it the port is not listed
printf 'MAJOR=166\nMINOR=0\nDEVNAME=ttyACM0\n' > "$T/uevent"
ln -s "../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0" /sys/class/tty/ttyACM0
# a private /dev with the few real nodes needed (--rbind, else /dev/pts comes back empty)
mkdir -p /sys/.realdev && mount --rbind /dev /sys/.realdev
mount -t tmpfs fakedev /dev
for n in null zero random urandom tty ptmx pts; do
  if [ -d /sys/.realdev/$n ]; then mkdir /dev/$n; else touch /dev/$n; fi
  mount --rbind /sys/.realdev/$n /dev/$n
done
ln -s "$PTY" /dev/ttyACM0
# The serial port library locks a port with a file LCK..ttyACM0 in the system's lock directory,
# which every other run of this on the machine shares: the second of two at once could not open
# its port. A private one, like the private /dev.
for d in /var/lock /run/lock; do
  if [ -d "$d" ] && [ ! -L "$d" ]; then mount -t tmpfs fakelock "$d"; fi
done
exec "$@"
