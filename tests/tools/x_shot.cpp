// Test helper: writes what an X window shows as a PNG file, so a desktop test
// (and a person after it) can look at a game window as the streamer would.
//
//   fw_xshot OUT.png WINDOW-ID    the window on the display of $DISPLAY / $XAUTHORITY
//   fw_xshot OUT.png --jpeg IN    a JPEG file (a preview frame) as a PNG
//
// A window that is fully on its screen is read from the screen, as the user sees
// it; one off the screen (a hidden game window) is read from its own picture kept
// by the compositing extension, after asking it to draw itself again.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool failed = false;
// Xlib's default handler ends the program on an error. This one only sets the flag, which is never
// cleared again, so main can report the failure in its own words.
int note_error(Display*, XErrorEvent*)
{
    failed = true;
    return 0;
}

// PNG stores its numbers with the highest byte first: 13 goes out as 00 00 00 0D.
void put32(std::vector<unsigned char>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

void chunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& body)
{
    put32(out, static_cast<std::uint32_t>(body.size()));
    // Taken after the length has been written, because a chunk's checksum covers its type and body
    // but not its length.
    std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// Rows of RGB pixels, each behind its PNG filter byte (0, none).
bool write_png(const char* path, int width, int height, const std::vector<unsigned char>& raw)
{
    // packed_size goes in as the room available and comes back as the length used, hence the
    // resize below.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        return false;
    packed.resize(packed_size);
    std::vector<unsigned char> png { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    std::vector<unsigned char> header;
    put32(header, static_cast<std::uint32_t>(width));
    put32(header, static_cast<std::uint32_t>(height));
    // Eight bits per channel and colour type 2, plain RGB, which is the layout both callers build;
    // the zeros choose the standard compression and filters and no interlacing.
    header.insert(header.end(), { 8, 2, 0, 0, 0 });
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // too, since buffered data may fail to reach the disk only then.
    return std::fclose(file) == 0 && written;
}

bool write_png(const char* path, const XImage& image)
{
    // A pixmap's image names no visual and so no colour masks: it holds true-colour pixels.
    unsigned long red = image.red_mask ? image.red_mask : 0xff0000;
    unsigned long green = image.green_mask ? image.green_mask : 0xff00;
    unsigned long blue = image.blue_mask ? image.blue_mask : 0xff;
    std::vector<unsigned char> raw;
    raw.reserve(std::size_t(image.height) * (image.width * 3 + 1));
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < image.width; ++x) {
            unsigned long pixel = XGetPixel(const_cast<XImage*>(&image), x, y);
            // Each mask picks out one channel and its count of trailing zero bits moves it down:
            // with the green mask 0xff00, pixel 0x123456 gives 0x3400 and then 0x34.
            raw.push_back(static_cast<unsigned char>((pixel & red) >> __builtin_ctzl(red)));
            raw.push_back(static_cast<unsigned char>((pixel & green) >> __builtin_ctzl(green)));
            raw.push_back(static_cast<unsigned char>((pixel & blue) >> __builtin_ctzl(blue)));
        }
    }
    return write_png(path, image.width, image.height, raw);
}

int jpeg_to_png(const char* out, const char* in)
{
    FILE* file = std::fopen(in, "rb");
    if (!file)
        return 1;
    std::vector<unsigned char> jpeg;
    unsigned char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        jpeg.insert(jpeg.end(), buffer, buffer + got);
    std::fclose(file);
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colours = 0;
    if (!decoder || tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colours) != 0) {
        std::fprintf(stderr, "not a JPEG: %s\n", in);
        return 1;
    }
    std::vector<unsigned char> pixels(std::size_t(width) * height * 3);
    // A pitch of width * 3 packs the rows without padding, so row y starts at y * width * 3 in the
    // copy loop below.
    int decoded = tjDecompress2(decoder, jpeg.data(), jpeg.size(), pixels.data(), width, width * 3, height, TJPF_RGB, 0);
    tjDestroy(decoder);
    if (decoded != 0)
        return 1;
    std::vector<unsigned char> raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), pixels.begin() + std::ptrdiff_t(y) * width * 3, pixels.begin() + std::ptrdiff_t(y + 1) * width * 3);
    }
    if (!write_png(out, width, height, raw))
        return 1;
    std::printf("%dx%d\n", width, height);
    return 0;
}

XImage* from_composite(Display* display, Window window, const XWindowAttributes& attributes)
{
    // Redirecting makes the server keep the window's contents in a pixmap of its own, which is
    // what can be read when the window lies off the screen.
    XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
    Pixmap pixmap = XCompositeNameWindowPixmap(display, window);
    // Requests are buffered and their errors arrive later, so `failed` means nothing until this
    // round trip has brought them in.
    XSync(display, False);
    XImage* image = failed ? nullptr
                           : XGetImage(display, pixmap, 0, 0, static_cast<unsigned>(attributes.width),
                                       static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    // The image is a copy in this program's memory, so it outlives the pixmap. The second sync
    // brings in late errors before main looks at `failed`.
    XFreePixmap(display, pixmap);
    XCompositeUnredirectWindow(display, window, CompositeRedirectAutomatic);
    XSync(display, False);
    return image;
}

}

int main(int argc, char** argv)
{
    // Handled before the display is opened, so converting a JPEG needs no X server.
    if (argc == 4 && std::strcmp(argv[2], "--jpeg") == 0)
        return jpeg_to_png(argv[1], argv[3]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.png WINDOW-ID | OUT.png --jpeg IN.jpg\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    XSetErrorHandler(note_error);
    // Base 0 takes the id in decimal or, with a leading 0x, in hexadecimal.
    Window window = std::strtoul(argv[2], nullptr, 0);
    XWindowAttributes attributes {};
    if (!XGetWindowAttributes(display, window, &attributes) || failed || attributes.map_state != IsViewable) {
        std::fprintf(stderr, "window %s is not shown\n", argv[2]);
        return 1;
    }
    Window root = DefaultRootWindow(display), child;
    int x = 0, y = 0;
    // Finds where the window's top left corner lies on the root window; its own attributes give a
    // position relative to its parent, which may be a window manager's frame.
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    XWindowAttributes screen {};
    XGetWindowAttributes(display, root, &screen);
    // The whole rectangle has to fit, since XGetImage refuses a part of a window that reaches past
    // the screen. On a screen 1920 wide, a window 800 wide at x = 1200 ends at 2000 and is read
    // from its pixmap instead.
    bool on_screen = x >= 0 && y >= 0 && x + attributes.width <= screen.width && y + attributes.height <= screen.height;
    XImage* image = on_screen ? XGetImage(display, root, x, y, static_cast<unsigned>(attributes.width),
                                          static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)
                              : from_composite(display, window, attributes);
    // The order matters: a missing image or a noted X error stops here before write_png touches
    // the pixels or creates the output file.
    if (!image || failed || !write_png(argv[1], *image)) {
        std::fprintf(stderr, "no picture of window %s\n", argv[2]);
        return 1;
    }
    std::printf("%dx%d\n", image->width, image->height);
    XDestroyImage(image);
    XCloseDisplay(display);
    return 0;
}
