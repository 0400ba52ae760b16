/*
 * Draws the tests' input pictures with FreeImage into a temporary folder, and reads header fields
 * and pixels out of a BMP held in memory. The first call of image_folder builds image_files, whose
 * constructor passes each drawn bitmap to save; later calls return the same path. read_bmp_header
 * and bmp_pixel both fetch their numbers through little_endian_at. The digests in
 * logoflash_test.cpp were recorded from several of these pictures, so a changed size, palette or
 * pixel formula changes the logos they are compared with.
 */
#include "images.h"

#include <FreeImage.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Fills a bitmap of `bpp` bits with `left` on its left half and `right` on its right half.
FIBITMAP *two_halves(int width, int height, unsigned bpp, RGBQUAD left, RGBQUAD right)
{
    FIBITMAP *image = FreeImage_Allocate(width, height, bpp);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            FreeImage_SetPixelColor(image, x, y, x < width / 2 ? &left : &right);
    return image;
}

// Takes ownership: the bitmap is unloaded here, so a caller can pass a fresh one straight in and
// must not use it afterwards.
void save(FIBITMAP *image, FREE_IMAGE_FORMAT format, const fs::path &path)
{
    FreeImage_Save(format, image, path.c_str(), 0);
    FreeImage_Unload(image);
}

// A palette image whose colours are not greys, so that FreeImage sees a real palette.
void save_palette_png(const fs::path &path)
{
    FIBITMAP *image = FreeImage_Allocate(320, 200, 8);
    RGBQUAD *palette = FreeImage_GetPalette(image);
    for (unsigned i = 0; i < 256; i++)
        palette[i] = RGBQUAD{static_cast<BYTE>(i), 0, static_cast<BYTE>(255 - i), 0};
    // At 8 bits a row of 320 pixels is 320 index bytes. FreeImage stores the bottom row first, so
    // the bottom is entry 0 (red 255, blue 0) and the top is entry 199 (red 56, blue 199).
    for (unsigned y = 0; y < 200; y++)
        std::memset(FreeImage_GetScanLine(image, y), static_cast<int>(y), 320);
    save(image, FIF_PNG, path);
}

// Smooth in both directions with a third channel that wraps, so that every step of the
// conversion (turn, bilinear rescale, depth reduction) shows in the logo's bytes.
FIBITMAP *gradient(int width, int height, unsigned bpp)
{
    FIBITMAP *image = FreeImage_Allocate(width, height, bpp);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // RGBQUAD lists blue, green, red, then alpha, which only a 32-bit bitmap keeps. At
            // 1500 x 900, x = 300 and y = 100 give blue 400 % 256 = 144, green 28, red 51 and
            // alpha 44.
            RGBQUAD colour{static_cast<BYTE>((x + y) % 256), static_cast<BYTE>(y * 255 / height),
                           static_cast<BYTE>(x * 255 / width), static_cast<BYTE>(x % 256)};
            FreeImage_SetPixelColor(image, x, y, &colour);
        }
    return image;
}

// An 8-bit greyscale image: its palette is the grey ramp, so FreeImage sees it as grey.
FIBITMAP *grey_ramp(int width, int height)
{
    FIBITMAP *image = FreeImage_Allocate(width, height, 8);
    RGBQUAD *palette = FreeImage_GetPalette(image);
    for (unsigned i = 0; i < 256; i++)
        palette[i] = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
    for (int y = 0; y < height; y++) {
        BYTE *row = FreeImage_GetScanLine(image, y);
        // The index is the grey level itself. It climbs by 3 a pixel and wraps: in row 0, x = 85
        // gives 255 and x = 86 gives 2.
        for (int x = 0; x < width; x++)
            row[x] = static_cast<BYTE>((x * 3 + y) % 256);
    }
    return image;
}

// A 1-bit picture, black and white stripes: turned by a quarter, it is an 8-bit grey logo.
void save_mono_png(const fs::path &path)
{
    FIBITMAP *image = FreeImage_Allocate(320, 200, 1);
    RGBQUAD *palette = FreeImage_GetPalette(image);
    palette[0] = RGBQUAD{0, 0, 0, 0};
    palette[1] = RGBQUAD{255, 255, 255, 0};
    // The high bit of a byte is its leftmost pixel, so 0xf0 is four white pixels followed by four
    // black ones, the same in each row: the stripes stand upright.
    for (unsigned y = 0; y < 200; y++)
        std::memset(FreeImage_GetScanLine(image, y), 0xf0, FreeImage_GetPitch(image));
    save(image, FIF_PNG, path);
}

// A picture whose samples are wider than 8 bits, of the given FreeImage type.
FIBITMAP *wide_samples(FREE_IMAGE_TYPE type, unsigned bpp)
{
    FIBITMAP *image = FreeImage_AllocateT(type, 400, 300, bpp);
    for (unsigned y = 0; y < 300; y++) {
        auto *row = reinterpret_cast<uint16_t *>(FreeImage_GetScanLine(image, y));
        // Counts 16-bit samples, not pixels: 400 a row for grey, 1200 for RGB, 1600 for RGBA. The
        // cast wraps the values at 65536.
        for (unsigned i = 0; i < 400 * bpp / 16; i++)
            row[i] = static_cast<uint16_t>(i * 163 + y * 211);
    }
    return image;
}

struct image_files {
    fs::path folder;

    image_files()
    {
        folder = make_temporary_folder("logoflash-images");
        RGBQUAD red{0, 0, 255, 255}, blue{255, 0, 0, 255}, grey{128, 128, 128, 128};
        FreeImage_Initialise(TRUE);
        save(two_halves(1920, 1080, 24, red, blue), FIF_JPEG, folder / "big.jpg");
        save(two_halves(800, 480, 24, red, blue), FIF_JPEG, folder / "small.jpg");
        save(two_halves(1024, 600, 24, red, blue), FIF_JPEG, folder / "halves.jpg");
        save(two_halves(640, 400, 32, grey, blue), FIF_PNG, folder / "alpha.png");
        save_palette_png(folder / "palette.png");
        save_mono_png(folder / "mono.png");
        save(gradient(1500, 900, 24), FIF_PNG, folder / "gradient.png");
        save(gradient(1500, 900, 24), FIF_JPEG, folder / "gradient.jpg");
        save(gradient(700, 500, 32), FIF_PNG, folder / "gradient-alpha.png");
        save(grey_ramp(700, 500), FIF_PNG, folder / "grey.png");
        save(grey_ramp(1280, 800), FIF_JPEG, folder / "grey.jpg");
        save(wide_samples(FIT_RGB16, 48), FIF_PNG, folder / "deep.png");
        save(wide_samples(FIT_RGBA16, 64), FIF_PNG, folder / "deep-alpha.png");
        save(wide_samples(FIT_UINT16, 16), FIF_PNG, folder / "grey16.png");
        save(FreeImage_AllocateT(FIT_RGBF, 64, 48, 96), FIF_HDR, folder / "radiance.hdr");
        FreeImage_DeInitialise();
        // Neither text carries an image signature, so the extension decides which failure a test
        // meets: .png names a format whose load then fails, .txt names none.
        std::ofstream(folder / "garbage.png") << "not a picture\n";
        std::ofstream(folder / "notes.txt") << "not a picture either\n";
    }

    ~image_files()
    {
        fs::remove_all(folder);
    }
};

// A field that would run past the end reads as zero. The copy allows unaligned offsets such as 18,
// and keeps the bytes in host order, which relies on a little-endian host.
template <typename T> T little_endian_at(const std::string &bytes, size_t offset)
{
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

} // namespace

std::string make_temporary_folder(const std::string &prefix)
{
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in this string's own buffer,
    // so name then holds the real path.
    std::string name = fs::path(tmp && *tmp ? tmp : "/tmp") / (prefix + "-XXXXXX");
    if (!mkdtemp(name.data()))
        throw fs::filesystem_error("mkdtemp", name,
                                   std::error_code(errno, std::generic_category()));
    return name;
}

const std::string &image_folder()
{
    // Built before path and so destroyed after it, at normal process exit, when the destructor
    // removes the folder.
    static image_files files;
    static const std::string path = files.folder;
    return path;
}

bmp_header read_bmp_header(const std::string &bmp)
{
    // Anything else, an empty string included, gives the default header: width 0 and a compression
    // that is not 0.
    if (bmp.compare(0, 2, "BM") != 0)
        return {};
    return {little_endian_at<int32_t>(bmp, 18), little_endian_at<int32_t>(bmp, 22),
            little_endian_at<uint16_t>(bmp, 28), little_endian_at<uint32_t>(bmp, 30)};
}

rgb bmp_pixel(const std::string &bmp, int x, int y)
{
    bmp_header header = read_bmp_header(bmp);
    size_t bytes_per_pixel = header.bpp / 8;
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and a stride of
    // 16.
    size_t stride = (header.width * bytes_per_pixel + 3) & ~size_t{3};
    // Offset 10 holds where the pixels start. In a 1024 x 600 logo of 24 bits, row 597 from the
    // top is stored row 2, so x = 2 lies 2 * 3072 + 6 = 6150 bytes after that start.
    size_t offset = little_endian_at<uint32_t>(bmp, 10) + (header.height - 1 - y) * stride +
                    x * bytes_per_pixel;
    return {little_endian_at<uint8_t>(bmp, offset + 2), little_endian_at<uint8_t>(bmp, offset + 1),
            little_endian_at<uint8_t>(bmp, offset)};
}
