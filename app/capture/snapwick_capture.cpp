// snapwick-capture: the screenshot program Batch Snapwick starts on X11.
//   snapwick-capture /capture=N /jpgq=Q /convert=FILE     (any order)
// N: 0 the whole screen, 1 the monitor under the pointer, 2 the active window
// (else the window with the input focus). Q: JPEG quality 1..100. The JPEG is
// written under a temporary name beside FILE and renamed into place.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <cstdio>  // before jpeglib.h, which needs FILE
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char usage[] = "usage: snapwick-capture /capture=0|1|2 /jpgq=1..100 /convert=FILE\n";

struct Options {
    int mode = -1;
    int quality = -1;
    std::string file;
};

struct Rect {
    int x, y, width, height;
};

bool parse_int(const char *text, int low, int high, int *out) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < low || v > high) return false;
    *out = int(v);
    return true;
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!strncmp(a, "/capture=", 9)) {
            if (!parse_int(a + 9, 0, 2, &o->mode)) return false;
        } else if (!strncmp(a, "/jpgq=", 6)) {
            if (!parse_int(a + 6, 1, 100, &o->quality)) return false;
        } else if (!strncmp(a, "/convert=", 9) && a[9]) {
            o->file = a + 9;
        } else {
            return false;
        }
    }
    return o->mode >= 0 && o->quality > 0 && !o->file.empty();
}

Rect clip_to_screen(Rect r, int sw, int sh) {
    int x2 = std::min(r.x + r.width, sw), y2 = std::min(r.y + r.height, sh);
    r.x = std::max(r.x, 0), r.y = std::max(r.y, 0);
    r.width = std::max(x2 - r.x, 0), r.height = std::max(y2 - r.y, 0);
    return r;
}

Rect monitor_under_pointer(Display *d, Window root, Rect screen) {
    Window r, child;
    int px, py, wx, wy;
    unsigned mask;
    if (!XQueryPointer(d, root, &r, &child, &px, &py, &wx, &wy, &mask)) return screen;
    int count = 0;
    XRRMonitorInfo *monitors = XRRGetMonitors(d, root, True, &count);
    Rect found = screen;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo &m = monitors[i];
        if (px >= m.x && px < m.x + m.width && py >= m.y && py < m.y + m.height) {
            found = {m.x, m.y, m.width, m.height};
            break;
        }
    }
    if (monitors) XRRFreeMonitors(monitors);
    return found;
}

Window active_window(Display *d, Window root) {
    Atom prop = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    if (prop != None) {
        Atom type;
        int format;
        unsigned long items, rest;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(d, root, prop, 0, 1, False, XA_WINDOW, &type, &format, &items, &rest,
                               &data) == Success && data) {
            Window w = items ? *reinterpret_cast<Window *>(data) : None;
            XFree(data);
            if (w != None) return w;
        }
    }
    Window focus;
    int revert;
    XGetInputFocus(d, &focus, &revert);
    return focus;
}

Rect window_rect(Display *d, Window root, Rect screen) {
    Window w = active_window(d, root);
    XWindowAttributes attr;
    if (w == None || w == PointerRoot || w == root || !XGetWindowAttributes(d, w, &attr)) return screen;
    int x, y;
    Window child;
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    return {x, y, attr.width, attr.height};
}

// Rows ready for the JPEG encoder: the image's own memory when it is 32-bit
// BGRX (the usual X11 TrueColor layout), else converted to RGB.
struct Pixels {
    std::vector<unsigned char> converted;
    const unsigned char *data;
    size_t stride;
    J_COLOR_SPACE space;
    int components;
};

int mask_shift(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
}

Pixels pixels_of(XImage *img) {
    Pixels p;
    if (img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
        img->blue_mask == 0xff && img->byte_order == LSBFirst) {
        p.data = reinterpret_cast<unsigned char *>(img->data);
        p.stride = size_t(img->bytes_per_line), p.space = JCS_EXT_BGRX, p.components = 4;
        return p;
    }
    const int shifts[3] = {mask_shift(img->red_mask), mask_shift(img->green_mask), mask_shift(img->blue_mask)};
    const unsigned long masks[3] = {img->red_mask, img->green_mask, img->blue_mask};
    p.converted.resize(size_t(img->width) * img->height * 3);
    unsigned char *out = p.converted.data();
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
            unsigned long v = XGetPixel(img, x, y);
            for (int c = 0; c < 3; ++c, ++out) {
                unsigned long max = masks[c] >> shifts[c];
                *out = (unsigned char)(max ? ((v & masks[c]) >> shifts[c]) * 255 / max : 0);
            }
        }
    p.data = p.converted.data();
    p.stride = size_t(img->width) * 3, p.space = JCS_RGB, p.components = 3;
    return p;
}

bool write_jpeg(FILE *f, const Pixels &p, int w, int h, int quality) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = w, c.image_height = h, c.input_components = p.components, c.in_color_space = p.space;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<unsigned char *>(p.data + size_t(c.next_scanline) * p.stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return !ferror(f);
}

int fail(const std::string &message, const std::string &temp = "") {
    if (!temp.empty()) unlink(temp.c_str());
    fprintf(stderr, "snapwick-capture: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fputs(usage, stderr);
        return 2;
    }
    Display *d = XOpenDisplay(nullptr);
    if (!d) {
        const char *name = getenv("DISPLAY");
        return fail(std::string("cannot open display ") + (name ? name : "(DISPLAY is not set)"));
    }
    Window root = DefaultRootWindow(d);
    Rect screen = {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    Rect area = o.mode == 1 ? monitor_under_pointer(d, root, screen)
              : o.mode == 2 ? window_rect(d, root, screen) : screen;
    area = clip_to_screen(area, screen.width, screen.height);
    if (area.width == 0 || area.height == 0) area = screen;
    XImage *img = XGetImage(d, root, area.x, area.y, unsigned(area.width), unsigned(area.height), AllPlanes, ZPixmap);
    if (!img) return fail("cannot read the screen");
    Pixels pixels = pixels_of(img);

    std::string temp = o.file + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) return fail("cannot write " + o.file + ": " + strerror(errno));
    FILE *f = fdopen(fd, "wb");
    bool ok = f && write_jpeg(f, pixels, img->width, img->height, o.quality);
    ok = f && fclose(f) == 0 && ok;
    if (!ok) return fail("cannot write " + o.file + ": " + strerror(errno), temp);
    mode_t mask = umask(0);
    umask(mask);
    chmod(temp.c_str(), 0666 & ~mask);  // mkstemp made it private

    if (rename(temp.c_str(), o.file.c_str()) != 0) return fail("cannot write " + o.file + ": " + strerror(errno), temp);
    XDestroyImage(img);
    XCloseDisplay(d);
    return 0;
}
