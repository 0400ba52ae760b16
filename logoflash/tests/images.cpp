#include "images.h"

#include <FreeImage.h>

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
    for (unsigned y = 0; y < 200; y++)
        std::memset(FreeImage_GetScanLine(image, y), static_cast<int>(y), 320);
    save(image, FIF_PNG, path);
}

struct image_files {
    fs::path folder;

    image_files()
    {
        char name[] = "/tmp/logoflash-images-XXXXXX";
        folder = mkdtemp(name);
        RGBQUAD red{0, 0, 255, 255}, blue{255, 0, 0, 255}, grey{128, 128, 128, 128};
        FreeImage_Initialise(TRUE);
        save(two_halves(1920, 1080, 24, red, blue), FIF_JPEG, folder / "big.jpg");
        save(two_halves(800, 480, 24, red, blue), FIF_JPEG, folder / "small.jpg");
        save(two_halves(1024, 600, 24, red, blue), FIF_JPEG, folder / "halves.jpg");
        save(two_halves(640, 400, 32, grey, blue), FIF_PNG, folder / "alpha.png");
        save_palette_png(folder / "palette.png");
        FreeImage_DeInitialise();
        std::ofstream(folder / "garbage.png") << "not a picture\n";
        std::ofstream(folder / "notes.txt") << "not a picture either\n";
    }

    ~image_files()
    {
        fs::remove_all(folder);
    }
};

template <typename T> T little_endian_at(const std::string &bytes, size_t offset)
{
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

} // namespace

const std::string &image_folder()
{
    static image_files files;
    static const std::string path = files.folder;
    return path;
}

bmp_header read_bmp_header(const std::string &bmp)
{
    if (bmp.compare(0, 2, "BM") != 0)
        return {};
    return {little_endian_at<int32_t>(bmp, 18), little_endian_at<int32_t>(bmp, 22),
            little_endian_at<uint16_t>(bmp, 28), little_endian_at<uint32_t>(bmp, 30)};
}

rgb bmp_pixel(const std::string &bmp, int x, int y)
{
    bmp_header header = read_bmp_header(bmp);
    size_t bytes_per_pixel = header.bpp / 8;
    size_t stride = (header.width * bytes_per_pixel + 3) & ~size_t{3};
    size_t offset = little_endian_at<uint32_t>(bmp, 10) + (header.height - 1 - y) * stride +
                    x * bytes_per_pixel;
    return {little_endian_at<uint8_t>(bmp, offset + 2), little_endian_at<uint8_t>(bmp, offset + 1),
            little_endian_at<uint8_t>(bmp, offset)};
}
