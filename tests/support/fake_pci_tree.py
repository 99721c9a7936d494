"""A PCI bus made up in a folder the way sysfs lays it out, for the tests that run the built programs on real
cards (the C++ tests have tests/support/fake_pci_bus.h): what libpci reads of a device, and a regular file that
stands in for its BAR 3 resource file."""

import os


def fake_pci_device(root, address, driver=None, command=0x06, power_state=None):
    """A device of a made-up PCI bus as sysfs lays it out (what libpci reads), with a regular file for its
    BAR 3 resource file; `driver` binds a kernel driver to it, `command` is its command register (0x06:
    memory space and bus master enabled), `power_state` what sysfs says of its power."""
    folder = os.path.join(root, "devices", address)
    os.makedirs(folder)
    for name, text in (("vendor", "0x1234\n"), ("device", "0x5678\n"), ("class", "0x078000\n")):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    start = 0xFE000000
    with open(os.path.join(folder, "resource"), "w") as f:
        for bar in range(7):
            used = bar == 3
            f.write("0x%016x 0x%016x 0x%016x\n" % (start if used else 0, start + 0xFFF if used else 0,
                                                   0x40200 if used else 0))
    config = bytearray(256)
    config[0:4] = bytes([0x34, 0x12, 0x78, 0x56])
    config[4] = command
    config[0x1C:0x20] = start.to_bytes(4, "little")
    with open(os.path.join(folder, "config"), "wb") as f:
        f.write(config)
    with open(os.path.join(folder, "resource3"), "wb") as f:
        f.write(b"\xEE" * 0x1000)
    os.chmod(os.path.join(folder, "resource3"), 0o600)
    if driver:
        os.makedirs(os.path.join(root, "drivers", driver), exist_ok=True)
        os.symlink("../../drivers/" + driver, os.path.join(folder, "driver"))
    if power_state:
        with open(os.path.join(folder, "power_state"), "w") as f:
            f.write(power_state + "\n")
    return folder
