// Draws the program icon: a cyan disc with a soft glow and two dashed rings on a near-black square.
//
//   make-icon --raw <window-icon.rgba> --asm <window-icon.S>   (1024 x 1024 RGBA for the executable)
//   make-icon --png <folder>                                  (the packaging PNGs)

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Renders the icon at any square size and writes it either as raw RGBA with an assembly stub, or
// as a set of PNGs. drawIcon works out each pixel on its own from the polar position of its
// centre, layering background, glow, disc, rings and border through mix, with ringCoverage giving
// each dashed ring's anti-aliased alpha. writePng builds a minimal PNG by hand with zlib's
// compress2 and crc32. writeAsm emits a stub whose .incbin pulls in the raw file, so that file
// must already be in place when the stub is assembled. main picks the mode from the exact shape of
// its arguments.
constexpr int kWindowIconSize = 1024;
constexpr double kPi = 3.14159265358979323846;

struct Rgb {
    double r, g, b;
};

constexpr Rgb kBackground{11, 15, 20};
constexpr Rgb kEdge{0, 0, 0};
constexpr Rgb kCyan{0, 229, 255};
constexpr Rgb kTeal{0, 168, 150};

// Angular pattern of a ring: alternating drawn and empty spans in degrees, summing to 360.
struct Ring {
    double radius;     // fraction of the full width
    double thickness;  // fraction of the full width
    Rgb colour;
    std::vector<double> pattern;
};

// Even-indexed pattern entries are drawn and odd ones are gaps, measured clockwise from the top.
// Inner: four repeats of 64+6+14+6 = 90 make 360. Outer: 100+8+20+8+46+8+10+8+70+8+30+8+6+30 =
// 360.
const std::array<Ring, 2> kRings = {{
    // Inner: long arcs and short dashes.
    {0.20, 0.014, kTeal, {64, 6, 14, 6, 64, 6, 14, 6, 64, 6, 14, 6, 64, 6, 14, 6}},
    // Outer: arcs and dashes of different lengths.
    {0.30, 0.012, kCyan, {100, 8, 20, 8, 46, 8, 10, 8, 70, 8, 30, 8, 6, 30}},
}};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Plain linear blend: alpha 0 keeps under and 1 gives over. Alpha is not clamped here, so callers
// pass values in [0,1].
Rgb mix(Rgb under, Rgb over, double alpha) {
    return {under.r + (over.r - under.r) * alpha, under.g + (over.g - under.g) * alpha,
            under.b + (over.b - under.b) * alpha};
}

double ringCoverage(const Ring& ring, double radius, double degrees, int size) {
    const double halfThicknessPx = std::max(ring.thickness * size, 1.2) / 2.0;
    const double radial = clamp01(halfThicknessPx - std::fabs(radius - ring.radius) * size + 0.5);
    if (radial <= 0) return 0;
    // Arc length of one degree at the ring's radius. For the inner ring at 1024 px this is about
    // 3.57 px, so a dash's ends fade over roughly one pixel.
    const double pxPerDegree = kPi / 180.0 * ring.radius * size;
    double start = 0;
    for (std::size_t i = 0; i < ring.pattern.size(); ++i) {
        const double end = start + ring.pattern[i];
        if (i % 2 == 0 && degrees >= start && degrees < end) {
            return radial * clamp01(std::min(degrees - start, end - degrees) * pxPerDegree + 0.5);
        }
        start = end;
    }
    return 0;
}

std::vector<std::uint8_t> drawIcon(int size) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
    // Border width in pixels, never below 1: 1024*0.008 rounds to 8, and 32*0.008 rounds to 0,
    // which becomes 1.
    const int edge = std::max(1, static_cast<int>(std::lround(size * 0.008)));
    const double discRadius = 0.10;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Pixel-centre offsets from the image centre, as fractions of the width, so r shares
            // units with discRadius and the ring radii.
            const double u = (x + 0.5) / size - 0.5;
            const double v = (y + 0.5) / size - 0.5;
            const double r = std::sqrt(u * u + v * v);
            // With y pointing down, straight up gives -90 and then 0, and right gives 90, so
            // angles run clockwise on screen.
            double degrees = std::atan2(v, u) * 180.0 / kPi + 90.0;  // 0 at the top, clockwise
            if (degrees < 0) degrees += 360.0;

            Rgb c = kBackground;
            // Glow only outside the disc: 0.55 at the rim, falling by a factor of e every 0.055 of
            // the width.
            if (r > discRadius) c = mix(c, kCyan, 0.55 * std::exp(-(r - discRadius) / 0.055));
            // The disc edge is anti-aliased over about one pixel. Pixels more than half a pixel
            // outside get 0.
            c = mix(c, kCyan, clamp01((discRadius - r) * size + 0.5));
            for (const Ring& ring : kRings) c = mix(c, ring.colour, ringCoverage(ring, r, degrees, size));
            // The border is painted last, so it overrides the rings and glow.
            if (std::min({x, y, size - 1 - x, size - 1 - y}) < edge) c = kEdge;

            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround(std::clamp(c.r, 0.0, 255.0)));
            p[1] = static_cast<std::uint8_t>(std::lround(std::clamp(c.g, 0.0, 255.0)));
            p[2] = static_cast<std::uint8_t>(std::lround(std::clamp(c.b, 0.0, 255.0)));
            p[3] = 255;
        }
    }
    return pixels;
}

void putBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The CRC covers the type and the data but not the length, which is why typeAt is recorded. Only
// the first four bytes of type are written.
void putChunk(std::vector<std::uint8_t>& out, const char type[5], const std::vector<std::uint8_t>& data) {
    putBe32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + typeAt, static_cast<uInt>(out.size() - typeAt));
    putBe32(out, static_cast<std::uint32_t>(crc));
}

// Sub filter: each byte minus the same channel of the pixel to its left, wrapping mod 256, with
// the first pixel stored as is. The reserve allows one filter byte per row.
bool writePng(const std::string& path, const std::vector<std::uint8_t>& rgba, int size) {
    std::vector<std::uint8_t> raw;
    raw.reserve(rgba.size() + size);
    const std::size_t stride = static_cast<std::size_t>(size) * 4;
    for (int y = 0; y < size; ++y) {
        raw.push_back(1);  // "sub" filter: flat areas shrink to runs of zeros
        const std::uint8_t* row = &rgba[y * stride];
        for (std::size_t i = 0; i < stride; ++i) {
            raw.push_back(static_cast<std::uint8_t>(row[i] - (i >= 4 ? row[i - 4] : 0)));
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packedSize);
    // compress2 produces the zlib stream that IDAT requires. Level 9 asks for the strongest
    // compression.
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return false;
    packed.resize(packedSize);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    putBe32(header, static_cast<std::uint32_t>(size));
    putBe32(header, static_cast<std::uint32_t>(size));
    // Bit depth 8, colour type 6, then the compression, filter and interlace methods, all 0.
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
    putChunk(png, "IHDR", header);
    putChunk(png, "IDAT", packed);
    putChunk(png, "IEND", {});
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // The stream state reports a failure to open the file as well as a failed write.
    return static_cast<bool>(out);
}

bool writeRaw(const std::string& path, const std::vector<std::uint8_t>& rgba) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(rgba.data()), static_cast<std::streamsize>(rgba.size()));
    return static_cast<bool>(out);
}

// The two global labels bracket the embedded bytes so the program can find their start and end.
// The GNU-stack note keeps the stack non-executable.
bool writeAsm(const std::string& path, const std::string& rawPath) {
    std::ofstream out(path, std::ios::trunc);
    out << "/* Generated by tools/make_icon.cpp; links the window icon's pixels in place. */\n"
        << "    .section .rodata\n"
        << "    .balign 16\n"
        << "    .globl lumeno_window_icon_rgba\n"
        << "    .type lumeno_window_icon_rgba, @object\n"
        << "lumeno_window_icon_rgba:\n"
        << "    .incbin \"" << rawPath << "\"\n"
        << "    .globl lumeno_window_icon_rgba_end\n"
        << "lumeno_window_icon_rgba_end:\n"
        << "    .size lumeno_window_icon_rgba, lumeno_window_icon_rgba_end - lumeno_window_icon_rgba\n"
        << "    .section .note.GNU-stack,\"\",@progbits\n";
    return static_cast<bool>(out);
}

int usage(const char* self) {
    std::fprintf(stderr, "usage: %s --raw <file.rgba> --asm <file.S> | --png <folder>\n", self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--raw" && args[2] == "--asm") {
        // A quote in the path would end the .incbin string early, so such paths are refused.
        if (args[1].find('"') != std::string::npos) return usage(argv[0]);
        if (!writeRaw(args[1], drawIcon(kWindowIconSize)) || !writeAsm(args[3], args[1])) {
            std::fprintf(stderr, "make-icon: cannot write the window icon\n");
            return 1;
        }
        return 0;
    }
    if (args.size() == 2 && args[0] == "--png") {
        const struct {
            const char* name;
            int size;
        } targets[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 512}};
        for (const auto& target : targets) {
            const std::string path = args[1] + "/" + target.name;
            if (!writePng(path, drawIcon(target.size), target.size)) {
                std::fprintf(stderr, "make-icon: cannot write %s\n", path.c_str());
                return 1;
            }
            std::printf("%s: %dx%d\n", path.c_str(), target.size, target.size);
        }
        return 0;
    }
    return usage(argv[0]);
}
