// The input images of the tests, made with FreeImage once per test process, and a reader for
// the BMP files logoflash writes.
#pragma once

#include <cstdint>
#include <string>

// The folder holding the inputs, logoflash's working directory in the tests:
//   big.jpg      1920 x 1080, 24-bit JPEG          small.jpg    800 x 480, 24-bit JPEG
//   halves.jpg   1024 x 600, 24-bit JPEG, left half red, right half blue
//   alpha.png    640 x 400, 32-bit PNG             palette.png  320 x 200, 8-bit palette PNG
//   garbage.png  text under an image's name        notes.txt    text
//   gradient.png 1500 x 900, 24-bit PNG, smooth   gradient.jpg the same as JPEG
//   gradient-alpha.png 700 x 500, 32-bit PNG      grey.png, grey.jpg 8-bit greyscale
//   deep.png, deep-alpha.png 400 x 300, 16 bits a channel, RGB and RGBA
//   grey16.png   16-bit greyscale                  radiance.hdr float RGB
//   mono.png     320 x 200, 1-bit black and white
const std::string &image_folder();

// A new empty folder under $TMPDIR (or /tmp) whose name starts with `prefix`.
std::string make_temporary_folder(const std::string &prefix);

struct bmp_header {
    int32_t width = 0;
    int32_t height = 0; // positive: rows are stored bottom-up
    uint16_t bpp = 0;
    uint32_t compression = ~0u; // 0 for none
};

bmp_header read_bmp_header(const std::string &bmp);

struct rgb {
    uint8_t r, g, b;
};

// The pixel at column x of row y counted from the top, of a bottom-up 24- or 32-bit BMP.
rgb bmp_pixel(const std::string &bmp, int x, int y);
