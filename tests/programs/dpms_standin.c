/* SPDX-License-Identifier: MIT */
/* The test desktop's monitor power control, for xfce4-power-manager only
 * (scripts/test-desktop.sh preloads it there): a monitor on a desktop has
 * DPMS, and neither Xvfb nor Xorg's dummy driver offers it.
 * xfce4-power-manager 4.18 (Debian 12) reads its DPMS settings without
 * having taken them when the display has none: at each change of its
 * inhibits it then acts on uninitialised values and now and then ends with a
 * segmentation fault, and with it the inhibits under test. Here it finds a
 * display that has DPMS, on, enabled, and keeps what it sets. */
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

static BOOL enabled = True;
static CARD16 level = DPMSModeOn;
static CARD16 standby, suspend, off;

Bool DPMSQueryExtension(Display *display, int *event_base, int *error_base) {
    (void)display;
    *event_base = 0;
    *error_base = 0;
    return True;
}

Status DPMSGetVersion(Display *display, int *major, int *minor) {
    (void)display;
    *major = 1;
    *minor = 1;
    return 1;
}

Bool DPMSCapable(Display *display) {
    (void)display;
    return True;
}

Status DPMSSetTimeouts(Display *display, CARD16 s, CARD16 u, CARD16 o) {
    (void)display;
    standby = s;
    suspend = u;
    off = o;
    return 1;
}

Bool DPMSGetTimeouts(Display *display, CARD16 *s, CARD16 *u, CARD16 *o) {
    (void)display;
    *s = standby;
    *u = suspend;
    *o = off;
    return True;
}

Status DPMSEnable(Display *display) {
    (void)display;
    enabled = True;
    return 1;
}

Status DPMSDisable(Display *display) {
    (void)display;
    enabled = False;
    return 1;
}

Status DPMSForceLevel(Display *display, CARD16 l) {
    (void)display;
    level = l;
    return 1;
}

Status DPMSInfo(Display *display, CARD16 *l, BOOL *state) {
    (void)display;
    *l = level;
    *state = enabled;
    return 1;
}
