#!/usr/bin/python3
"""The real window read through AT-SPI, by the client library that screen readers use.

Runs qpix-updater against the virtual Q-PIX on a private X server and D-Bus session (xvfb-session.sh --dbus),
turns accessibility on the way a screen reader does, and checks what a blind user learns: every control has
a name, the picture names the model, the progress bar's value moves during an update, and an idle window
sends no text or name changes.

Usage: tst_atspi.py UPDATER VIRTUAL_HID_LIBRARY
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import warnings

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, Gio, GLib
except (ImportError, ValueError) as error:
    sys.exit(f"FAIL the AT-SPI client library is missing ({error}): install the Debian packages "
             "at-spi2-core and python3-pyatspi (scripts/deps.sh).")

# Bounds for a busy two-core machine: far above what a wait takes, so that only a fault reaches them.
START_TIMEOUT_S = 60
SCAN_TIMEOUT_S = 60
PROGRESS_TIMEOUT_S = 120
# The window refreshes its fields every 2 s: this spans three refreshes.
IDLE_SPAN_S = 6.5
# Roles a user operates or that carry information of their own; labels are their text itself.
NAMED_ROLES = {
    Atspi.Role.PUSH_BUTTON, Atspi.Role.TEXT, Atspi.Role.ENTRY, Atspi.Role.PROGRESS_BAR, Atspi.Role.PAGE_TAB,
    Atspi.Role.MENU_ITEM, Atspi.Role.MENU, Atspi.Role.CHECK_BOX, Atspi.Role.COMBO_BOX, Atspi.Role.IMAGE,
    Atspi.Role.SPIN_BUTTON, Atspi.Role.SLIDER, Atspi.Role.RADIO_BUTTON,
}
CHANGE_EVENTS = (
    "object:text-changed",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:property-change:accessible-value",
)
MODELS = (
    ("hdmi", "Q-PIX HDMI model"),
    ("sdi", "Q-PIX SDI model"),
)

passes = []
failures = []


def check(condition, what):
    print(("PASS " if condition else "FAIL ") + what, flush=True)
    (passes if condition else failures).append(what)
    return condition


def pump(seconds):
    """Runs the client's main loop, where AT-SPI events arrive, for a while."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def wait_for(condition, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = condition()
        except GLib.Error:
            value = None
        if value:
            return value
        pump(0.1)
    return None


def enable_accessibility():
    """What a screen reader does at its start: the toolkits of new programs then serve AT-SPI."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))),
                  None, Gio.DBusCallFlags.NONE, -1, None)


def walk(node):
    yield node
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield from walk(child)


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def find(root, role, name=None, visible=True):
    for node in walk(root):
        if node.get_role() == role and (name is None or node.get_name() == name) \
                and (not visible or showing(node)):
            return node
    return None


def press(button):
    for index in range(button.get_n_actions()):
        # Its replacement, Action.get_name, is hidden behind Accessible.get_name in the bindings.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            name = button.get_action_name(index)
        if name == "Press":
            return button.do_action(index)
    return False


def text_of(node):
    return node.get_text(0, -1)


class Updater:
    """One run of the real program, and the AT-SPI events of its process."""

    def __init__(self, updater, preload, model, home):
        # An older CPU firmware than the carried one: Update starts without a question.
        environment = dict(os.environ, LD_PRELOAD=preload, QPIX_VIRTUAL_DEVICES=model,
                           QPIX_VIRTUAL_CPU_VERSION="1.1", XDG_DATA_HOME=home, XDG_RUNTIME_DIR=home,
                           # A program ended by SIGTERM runs no exit handlers: its virtual Q-PIX's
                           # folder goes with the test's own.
                           TMPDIR=home)
        # Accessibility comes from the bus, as a user gets it, not from Qt's switch that forces it on.
        environment.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
        environment.pop("QT_ACCESSIBILITY", None)
        self.process = subprocess.Popen([updater], env=environment)
        self.events = []
        self.listener = Atspi.EventListener.new(self._record)
        for kind in CHANGE_EVENTS:
            self.listener.register(kind)
        self.app = wait_for(self._application, START_TIMEOUT_S)

    def _record(self, event):
        try:
            if event.source.get_process_id() != self.process.pid:
                return
            value = event.source.get_current_value() if event.type.endswith("accessible-value") else None
            self.events.append((event.type, event.source.get_role_name(), event.source.get_name(), value))
        except GLib.Error:
            pass

    def _application(self):
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(index)
            if app is not None and app.get_process_id() == self.process.pid \
                    and find(app, Atspi.Role.FRAME) is not None:
                return app
        return None

    def window(self):
        return find(self.app, Atspi.Role.FRAME, "ODREX Q-PIX Updater")

    def scan(self):
        button = find(self.window(), Atspi.Role.PUSH_BUTTON, "Scan for Q-PIXs")
        return button is not None and press(button)

    def close(self):
        for kind in CHANGE_EVENTS:
            self.listener.deregister(kind)
        # Ended by its id, as its starter; an update it runs stops with it, on a virtual Q-PIX.
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def every_control_named(window, page):
    unnamed = [f"{node.get_role_name()} in {node.get_parent().get_role_name()}"
               for node in walk(window) if node.get_role() in NAMED_ROLES and not node.get_name().strip()]
    check(not unnamed, f"every control is named on the {page} ({', '.join(unnamed) or 'all named'})")


def model_is_announced(updater, model, name):
    picture = wait_for(lambda: find(updater.window(), Atspi.Role.IMAGE, name), SCAN_TIMEOUT_S)
    check(picture is not None, f"{model}: the picture shown is named '{name}'")
    announced = [event for event in updater.events
                 if event[0] == "object:property-change:accessible-name" and event[2] == name]
    check(bool(announced), f"{model}: the new name reached the client as a name change")


def device_page_filled(window):
    installed = find(window, Atspi.Role.TEXT, "Installed CPU firmware version")
    return installed is not None and text_of(installed) == "1.1" and any(
        "Serial Number: 0123456789" in node.get_name() for node in walk(window)
        if node.get_role() == Atspi.Role.LABEL)


def quiet_while_idle(updater):
    window = updater.window()
    check(wait_for(lambda: device_page_filled(window), SCAN_TIMEOUT_S) is not None,
          "the device page shows the installed versions and the serial number")
    pump(0.5)
    updater.events.clear()
    pump(IDLE_SPAN_S)
    chatter = [f"{kind} on {role} '{name}'" for kind, role, name, _ in updater.events]
    check(not chatter, f"no change events in {IDLE_SPAN_S} s of an idle window ({'; '.join(chatter[:6])})")


def progress_moves(updater):
    window = updater.window()
    bar = find(window, Atspi.Role.PROGRESS_BAR, "Update progress")
    if not check(bar is not None, "the progress bar is found by its name"):
        return
    updater.events.clear()
    update = find(window, Atspi.Role.PUSH_BUTTON, "Update firmware")
    check(update is not None and press(update), "Update is pressed through AT-SPI")

    def values():
        seen = [value for kind, _, name, value in updater.events
                if kind == "object:property-change:accessible-value" and name == "Update progress"]
        return seen if len(set(seen)) >= 3 else None
    seen = wait_for(values, PROGRESS_TIMEOUT_S) or []
    check(len(set(seen)) >= 3, f"the progress bar's value changes reach the client ({len(set(seen))} values)")
    maximum = bar.get_maximum_value()
    check(all(0 <= value <= maximum for value in seen), f"every value read lies within 0 to {maximum}")
    # Each phase fills the bar from the start: the first readings climb.
    steps = [value for index, value in enumerate(seen) if index == 0 or value != seen[index - 1]][:3]
    check(len(steps) == 3 and steps[0] < steps[1] < steps[2], f"the values climb ({steps} ...)")
    result = wait_for(lambda: find(updater.app, Atspi.Role.ALERT, "Software Update Results"),
                      PROGRESS_TIMEOUT_S)
    check(result is not None and any("Update Successful!" in node.get_name() for node in walk(result)),
          "the result box reaches the client as an alert that reads 'Update Successful!'")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    updater_path, preload = sys.argv[1], sys.argv[2]
    Atspi.init()
    enable_accessibility()
    with tempfile.TemporaryDirectory() as home:
        for model, name in MODELS:
            updater = Updater(updater_path, preload, model, home)
            try:
                if not check(updater.app is not None, f"{model}: the window appears in the AT-SPI tree"):
                    continue
                if model == "hdmi":
                    every_control_named(updater.window(), "page without a device")
                check(updater.scan(), f"{model}: Scan for Q-PIXs is pressed through AT-SPI")
                model_is_announced(updater, model, name)
                if model == "hdmi":
                    every_control_named(updater.window(), "device page")
                    quiet_while_idle(updater)
                    progress_moves(updater)
            finally:
                updater.close()
    print(f"{len(passes)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
