/*
 * Makes the JPEG files the tests feed to the program and computes, apart from it, the pixels they
 * should give. write_jpeg encodes a sample function into a file under the run's temporary folder,
 * and with_scans_repeated lengthens such a file by copying its last scan. On the checking side
 * decode_jpeg yields the samples, rgb_at turns one pixel into a colour, and stretched_word picks
 * the pixel that belongs at a panel position. File and scan problems found here are thrown, while
 * fatal libjpeg errors go through its standard error manager, which ends the process.
 */
#include "jpeg_files.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include <jpeglib.h>

namespace {

// One folder for the files of this test run, removed at exit by the process that made it (a
// death test's child exits too, and must leave it alone).
struct temp_folder {
    std::filesystem::path path;
    pid_t owner;

    temp_folder() : owner(getpid())
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kmsshow-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so afterwards the pattern holds the folder's real
        // name.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary folder");
        path = pattern;
    }
    ~temp_folder()
    {
        if (getpid() == owner)
            std::filesystem::remove_all(path);
    }
};

} // namespace

std::string temp_path(const std::string &name)
{
    // Made on the first call and destroyed at normal exit. The same name gives the same path, so
    // writing it again replaces the earlier file.
    static temp_folder folder;
    return (folder.path / name).string();
}

// A hash of position and channel: it looks random but repeats exactly from run to run. With c + 1
// the first channel adds a term too, so pixel (0, 0) does not start from zero.
uint8_t colour_noise(uint32_t x, uint32_t y, int c)
{
    uint32_t n = x * 73856093u ^ y * 19349663u ^ static_cast<uint32_t>(c + 1) * 83492791u;
    n ^= n >> 13;
    n *= 0x5BD1E995u;
    n ^= n >> 15;
    return static_cast<uint8_t>(n);
}

std::string write_jpeg(const std::string &name, uint32_t width, uint32_t height, int components,
                       const sample_fn &sample, bool progressive)
{
    jpeg_coding coding;
    // The library's default sampling: 4:2:0 for colour.
    coding.h_samp = coding.v_samp = components == 3 ? 2 : 1;
    coding.progressive = progressive;
    return write_jpeg(name, width, height, components, sample, coding);
}

std::string write_jpeg(const std::string &name, uint32_t width, uint32_t height, int components,
                       const sample_fn &sample, const jpeg_coding &coding)
{
    std::string path = temp_path(name);
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        throw std::runtime_error("cannot write " + path);

    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    // Indexed by the component count, which must be 1, 3 or 4 to name a real colour space.
    static const J_COLOR_SPACE spaces[] = {JCS_UNKNOWN, JCS_GRAYSCALE, JCS_UNKNOWN, JCS_RGB,
                                           JCS_CMYK};
    cinfo.in_color_space = spaces[components];
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    // Has to follow jpeg_set_defaults, which picks the file's colour space itself, and precede the
    // loop below, because it resets the sampling factors.
    if (coding.ycck)
        jpeg_set_colorspace(&cinfo, JCS_YCCK);
    for (int c = 0; c < cinfo.num_components; c++) {
        // The first component, and black in YCCK, get the requested factors and the others 1x1:
        // with 2x2, the two chroma planes are stored at half width and height.
        const bool first = c == 0 || (coding.ycck && c == 3);
        cinfo.comp_info[c].h_samp_factor = first ? coding.h_samp : 1;
        cinfo.comp_info[c].v_samp_factor = first ? coding.v_samp : 1;
    }
    cinfo.arith_code = coding.arithmetic;
    cinfo.restart_in_rows = coding.restart_rows;
    if (coding.progressive)
        jpeg_simple_progression(&cinfo);
    // Declared outside the branch because cinfo keeps a pointer into it until compression ends.
    std::vector<jpeg_scan_info> scans(cinfo.num_components);
    if (coding.scan_per_component) {
        // One component per scan with all coefficients, 0 to 63, at full precision. This replaces
        // the progressive script if both options are set.
        for (int c = 0; c < cinfo.num_components; c++)
            scans[c] = {1, {c}, 0, 63, 0, 0};
        cinfo.scan_info = scans.data();
        cinfo.num_scans = cinfo.num_components;
    }
    jpeg_start_compress(&cinfo, TRUE);

    std::vector<JSAMPLE> row(static_cast<size_t>(width) * components);
    while (cinfo.next_scanline < height) {
        // next_scanline is the row about to be written; jpeg_write_scanlines advances it and so
        // ends the outer loop.
        for (uint32_t x = 0; x < width; x++)
            for (int c = 0; c < components; c++)
                row[x * components + c] = sample(x, cinfo.next_scanline, c);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
    return path;
}

// The count given is the total wanted: a file with 3 scans and a request for 5 gets its last scan
// appended twice. An equal count yields a plain copy, a smaller one throws.
std::string with_scans_repeated(const std::string &path, const std::string &name, int scans)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A start-of-scan marker never occurs inside entropy-coded data (an 0xFF there is followed by
    // a stuffed 0x00 or a restart marker); the last scan runs up to the end-of-image marker.
    int present = 0;
    for (size_t at = bytes.find("\xFF\xDA"); at != std::string::npos;
         at = bytes.find("\xFF\xDA", at + 2))
        present++;
    size_t last = bytes.rfind("\xFF\xDA");
    size_t end = bytes.rfind("\xFF\xD9");
    if (present == 0 || end == std::string::npos || scans < present)
        throw std::runtime_error("cannot repeat the last scan of " + path);
    std::string scan = bytes.substr(last, end - last);
    std::string out = bytes.substr(0, end);
    for (int i = present; i < scans; i++)
        out += scan;
    out += bytes.substr(end);
    std::string made = temp_path(name);
    std::ofstream(made, std::ios::binary) << out;
    return made;
}

decoded decode_jpeg(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("cannot read " + path);

    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    // The reference decode of a damaged file keeps its warning to itself: only the program's
    // own lines belong in a test's output.
    jerr.emit_message = [](j_common_ptr, int) {};
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);

    decoded d{cinfo.output_width, cinfo.output_height, cinfo.output_components, {}};
    size_t row_length = static_cast<size_t>(d.width) * d.components;
    d.samples.resize(row_length * d.height);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Each row is decoded directly into its final place, so no row buffer is copied.
        JSAMPROW row = d.samples.data() + row_length * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return d;
}

uint32_t rgb_at(const decoded &d, uint32_t x, uint32_t y)
{
    const uint8_t *s = &d.samples[(static_cast<size_t>(y) * d.width + x) * d.components];
    uint32_t r, g, b;
    if (d.components == 1) {
        r = g = b = s[0];
    } else if (d.components == 3) {
        r = s[0], g = s[1], b = s[2];
    } else { // inverted CMYK
        auto ink = [&](int c) { return static_cast<uint32_t>(std::lround(s[c] * s[3] / 255.0)); };
        r = ink(0), g = ink(1), b = ink(2);
    }
    return r << 16 | g << 8 | b;
}

// Nearest-pixel choice with the fraction dropped: from 1920 to 1024 columns the scale is 1.875, so
// x = 1023 gives 1918.125 and reads column 1918. The arithmetic is in float, and another precision
// could choose a neighbouring pixel where a product lands close to a whole number.
uint32_t stretched_word(const decoded &d, uint32_t w, uint32_t h, uint32_t x, uint32_t y)
{
    float x_scale = static_cast<float>(d.width) / static_cast<float>(w);
    float y_scale = static_cast<float>(d.height) / static_cast<float>(h);
    float sx = static_cast<float>(x) * x_scale;
    float sy = static_cast<float>(y) * y_scale;
    return 0xFF000000u | rgb_at(d, static_cast<uint32_t>(sx), static_cast<uint32_t>(sy));
}
