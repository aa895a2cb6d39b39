# SPDX-License-Identifier: MIT
# Sourced by the test desktops (test-desktop.sh, wayland-desktop.sh): how
# they wait for what they started. Each waits its own way for a server's
# file, which the caller sets once after sourcing this:
#   await_test   the test(1) check the file must pass: -s (has content:
#                the server wrote it once ready) or -e (is there at all)
#   await_tries  how many times it looks, 25 ms apart
await_test=-s
await_tries=200

# await FILE WHAT: waits for FILE, and says that WHAT did not start if it
# never passes.
await() {
    for _ in $(seq "$await_tries"); do test "$await_test" "$1" && return 0; sleep 0.025; done
    echo "$0: $2 did not start" >&2
    return 1
}

# await_name NAME WHAT: waits up to 10 s for NAME on the session bus, and
# says that WHAT did not start if it never comes.
await_name() {
    for _ in $(seq 400); do
        gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true && return 0
        sleep 0.025
    done
    echo "$0: $2 did not start" >&2
    return 1
}
