#pragma once
// Every X11 header the Linux backends use, in one place. Xlib defines `Status`
// as a macro, which clashes with lorvi::Status: it is undone here, after all the
// X headers that use it have been read. Include this before any other X header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#undef Status
#undef Bool
typedef int Bool;
