// Looks at another program's window on the X display, as a person would:
//   probe wait TITLE SECONDS   prints "WIDTHxHEIGHT min MINWxMINH" once the window is mapped
//   probe screenshot FILE      saves the whole screen as PNG
//   probe close TITLE          asks the window to close, as its close button does
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads the UTF-8 title that window managers use. A window without that property yields an empty
// name. The length 1024 counts 32-bit units, so up to 4096 bytes of a title are read.
std::string window_name(Display* display, Window window) {
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        // The count is in bytes here, since UTF-8 text is stored in 8-bit items.
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return name;
}

// The mapped top-level (or its frame's child) with that title.
Window find(Display* display, Window parent, const std::string& title) {
    Window root, up, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count))
        return 0;
    Window found = 0;
    // Searches depth first and stops at the first match. A child that does not match is searched
    // as well, because a window manager may place the program's window inside a frame of its own.
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable && window_name(display, children[i]) == title)
            found = children[i];
        else
            found = find(display, children[i], title);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

// Looks about every 50 ms, so 2 seconds give around 40 tries. The time spent searching is not
// counted, and with zero seconds there is no look at all.
int wait_for(Display* display, const std::string& title, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.05) {
        Window window = find(display, DefaultRootWindow(display), title);
        if (window != 0) {
            XWindowAttributes attributes;
            XGetWindowAttributes(display, window, &attributes);
            XSizeHints hints{};
            long supplied = 0;
            XGetWMNormalHints(display, window, &hints, &supplied);
            // The minimum is meaningful only when its flag is set. The hints start zeroed, so a
            // window without them prints "min 0x0".
            const int min_w = (hints.flags & PMinSize) ? hints.min_width : 0;
            const int min_h = (hints.flags & PMinSize) ? hints.min_height : 0;
            std::printf("%dx%d min %dx%d\n", attributes.width, attributes.height, min_w, min_h);
            return 0;
        }
        usleep(50000);
    }
    std::fprintf(stderr, "probe: no window \"%s\"\n", title.c_str());
    return 1;
}

int close_window(Display* display, const std::string& title) {
    Window window = find(display, DefaultRootWindow(display), title);
    if (window == 0) {
        std::fprintf(stderr, "probe: no window \"%s\"\n", title.c_str());
        return 1;
    }
    // This is the message a window manager sends for the close button. The program receives it and
    // decides itself what to do, so a return of 0 means that the request was sent, not that the
    // window is gone.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // Xlib buffers requests, and the process ends right after this, so the event is pushed out
    // here.
    XFlush(display);
    return 0;
}

int screenshot(const char* file) {
    // The root window spans the whole screen, so its size is the size of the picture.
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
    if (shot == nullptr)
        return 1;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(shot, file, "png", &error, nullptr);
    // Released before the result is checked, which covers both ways out.
    g_object_unref(shot);
    if (!saved) {
        std::fprintf(stderr, "probe: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the initialisation, which picks the backend. The X display taken below
    // exists only with the X11 one.
    gdk_set_allowed_backends("x11");
    if (!gdk_init_check(&argc, &argv) || argc < 3) {
        std::fputs("usage: probe wait TITLE SECONDS | screenshot FILE | close TITLE\n", stderr);
        // Wrong usage ends with 2, while a window not found or a failed picture ends with 1, so a
        // calling script can tell them apart.
        return 2;
    }
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const std::string verb = argv[1];
    if (verb == "wait" && argc == 4)
        return wait_for(display, argv[2], std::atof(argv[3]));
    if (verb == "close")
        return close_window(display, argv[2]);
    if (verb == "screenshot")
        return screenshot(argv[2]);
    std::fputs("probe: unknown verb\n", stderr);
    return 2;
}
