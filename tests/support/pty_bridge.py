"""Bridges for the tty backend made of pseudo-terminals, for the Python tests
and benchmarks: a sysfs tree of its own in which each /dev/ttyUSB<n> is a
link to a pty, and a peer process that plays the master module (and its
children) on the pty's other side.

The peer speaks the module protocol itself, written apart from the library
and the emulator, so that a fault in either does not hide here:

- a master frame is the command byte and its data, the reply its data and
  the status byte;
- a forwarding request (8) is a count, then per child port, ID, frame length
  and reply length (16-bit little-endian) and the child frame (command, data,
  sum); its reply is per child two bytes (port, ID), the frame's length and
  the frame (data, status, sum; empty when no such child), then the master's
  status.

    with FakeSysfs() as tree:
        tree.add(0, Peer(master_id=7, children={(1, 5)}))
        morlix.tty._set_system_roots(tree.sysfs, tree.dev)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Request data bytes and reply data bytes of each command.
REQUEST_DATA = {0: 0, 1: 0, 2: 0, 3: 0, 4: 1, 5: 0, 6: 0, 7: 1, 9: 12, 10: 0}
REPLY_DATA = {0: 1, 1: 1, 2: 0, 3: 1, 4: 0, 5: 1, 6: 1, 7: 0, 9: 0, 10: 12}


class Module:
    """What one module holds, and how it answers."""

    def __init__(self, module_id, reported_id=None, status=ord("d")):
        self.id = module_id
        self.aux = 0
        self.settings = bytes(12)
        # get_id answers this instead of the ID, when set: a faulty module.
        self.reported_id = reported_id
        self.status = status

    def run(self, command, data):
        """The reply data of `command`, or None for a command it does not know."""
        if command == 0:
            return bytes([0])
        if command == 1:
            return bytes([1])
        if command == 3:
            return bytes([3])
        if command == 4:
            self.id = data[0]
            return b""
        if command == 5:
            return bytes([self.id if self.reported_id is None else self.reported_id])
        if command == 6:
            return bytes([self.aux])
        if command == 7:
            self.aux = data[0]
            return b""
        if command == 9:
            self.settings = bytes(data)
            return b""
        if command == 10:
            return self.settings
        if command == 2:
            return b""
        return None


def serve(fd, plays):
    """Answers the host on the pty master `fd` until it is closed."""
    master = Module(plays["id"], plays.get("reported_id"), plays.get("status", ord("d")))
    children = {(p, i): Module(i) for p, i in plays.get("children", [])}
    delay = plays.get("delay_ms", 0) / 1000.0
    silent = plays.get("silent", False)
    pending = bytearray()

    def take(n):
        while len(pending) < n:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise EOFError
            pending.extend(chunk)
        out = bytes(pending[:n])
        del pending[:n]
        return out

    while True:
        try:
            command = take(1)[0]
            if command == 8:
                count = take(1)[0]
                reply = bytearray()
                for _ in range(count):
                    port, cid, flen, _rlen = (lambda h: (h[0], h[1], h[2] | h[3] << 8, h[4] | h[5] << 8))(take(6))
                    frame = take(flen)
                    child = children.get((port, cid))
                    answer = b""
                    if child is not None and flen >= 2 and sum(frame[:-1]) % 256 == frame[-1]:
                        data = child.run(frame[0], frame[1:-1])
                        if data is not None:
                            body = data + bytes([ord("d")])
                            answer = body + bytes([(sum(body) + plays.get("child_sum_off", 0)) % 256])
                            if frame[0] == 4:
                                # It answers at its new ID from now on.
                                children.pop((port, cid))
                                children[(port, child.id)] = child
                    reply += bytes([port, cid, len(answer) & 0xFF, len(answer) >> 8]) + answer
                reply += bytes([master.status])
            else:
                data = take(REQUEST_DATA.get(command, 0))
                result = master.run(command, data)
                reply = (result or b"") + bytes([master.status])
        except EOFError:
            return
        if silent:
            continue
        if delay:
            # The first byte now, the rest later: a reader that returns early
            # or a caller that holds the GIL while it waits shows.
            os.write(fd, reply[:1])
            time.sleep(delay)
            reply = reply[1:]
        os.write(fd, bytes(reply))


class FakeSysfs:
    """A sysfs tree and /dev in a temporary directory, with pty bridges."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="morlix-pty-")
        self.sysfs = os.path.join(self.root, "sys")
        self.dev = os.path.join(self.root, "dev")
        for d in ("bus/usb-serial/devices", "bus/usb-serial/drivers/ftdi_sio"):
            os.makedirs(os.path.join(self.sysfs, d))
        os.makedirs(self.dev)
        self.peers = []

    def add(self, number, plays, serial=None, usb_name=None):
        """Adds bridge ttyUSB<number> played by a peer process after `plays`
        (id, children [[port, id]...], reported_id, status, delay_ms, silent,
        child_sum_off: added to each child reply's sum)."""
        usb_name = usb_name or f"1-{number + 1}"
        serial = serial or f"PTY{number:05d}"
        usb = os.path.join(self.sysfs, "devices/pci0000:00/0000:00:14.0/usb1", usb_name)
        interface = os.path.join(usb, f"{usb_name}:1.0")
        name = f"ttyUSB{number}"
        port = os.path.join(interface, name)
        os.makedirs(port)
        for file, text in (("idVendor", "0403"), ("idProduct", "6001"), ("bcdDevice", "0600"),
                           ("speed", "12"), ("busnum", "1"), ("devnum", str(number + 2)),
                           ("serial", serial), ("product", "FT232R USB UART")):
            with open(os.path.join(usb, file), "w") as f:
                f.write(text + "\n")
        with open(os.path.join(interface, "bInterfaceNumber"), "w") as f:
            f.write("00\n")
        os.symlink(os.path.join(self.sysfs, "bus/usb-serial/drivers/ftdi_sio"),
                   os.path.join(port, "driver"))
        os.symlink(port, os.path.join(self.sysfs, "bus/usb-serial/devices", name))
        link = os.path.join(self.dev, name)
        peer = subprocess.Popen([sys.executable, __file__, link, json.dumps(plays)],
                                stdout=subprocess.PIPE, text=True)
        if peer.stdout.readline().strip() != "ready":
            raise RuntimeError("the pty peer did not start")
        self.peers.append(peer)
        return peer

    def close(self):
        for peer in self.peers:
            peer.kill()
            peer.wait()
            peer.stdout.close()
        self.peers = []
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def main():
    import tty as termios_tty

    link, plays = sys.argv[1], json.loads(sys.argv[2])
    master, slave = os.openpty()
    termios_tty.setraw(slave)
    # The slave stays open here, so that the master side never sees a hangup
    # between the backend's opens.
    os.symlink(os.ttyname(slave), link)
    print("ready", flush=True)
    serve(master, plays)


if __name__ == "__main__":
    main()
