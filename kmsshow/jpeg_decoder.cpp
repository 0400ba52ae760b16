// The decoder: a JPEG file turned into the picture's block of packed RGB rows, by libjpeg-turbo
// with the library's standard error manager.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include "kmsshow.h"

// The decoder is driven through the version-8 interface; a jpeglib.h of another version (the
// system's libjpeg62 headers) must not slip in ahead of the one built with the program.
static_assert(JPEG_LIB_VERSION == 80, "kmsshow needs libjpeg-turbo built with the jpeg8 interface");

// Turns one decoded row of `components` samples per pixel into packed RGB. Greyscale becomes
// grey (R = G = B); CMYK and YCCK files carry Adobe-style inverted CMYK, which the decoder hands
// out as stored, so each colour is its inverted ink times the inverted black.
static void row_to_rgb(const JSAMPLE *row, uint32_t width, int components, uint8_t *rgb)
{
    for (uint32_t x = 0; x < width; x++, rgb += 3) {
        if (components == 1) {
            rgb[0] = rgb[1] = rgb[2] = row[x];
            continue;
        }
        const JSAMPLE *cmyk = row + 4 * x;
        for (int c = 0; c < 3; c++)
            rgb[c] = static_cast<uint8_t>((cmyk[c] * cmyk[3] + 127) / 255);
    }
}

// Decodes the rows into the block. RGB output lands straight in its place; greyscale and CMYK
// go through the one-row sample array and are converted into it.
static void read_rows(jpeg_decompress_struct &cinfo, JSAMPARRAY sample_row, jpeg_image &image)
{
    const size_t row_bytes = static_cast<size_t>(image.width) * 3;
    uint8_t *out = image.data;
    while (cinfo.output_scanline < cinfo.output_height) {
        if (cinfo.output_components == 3) {
            JSAMPROW place = out;
            jpeg_read_scanlines(&cinfo, &place, 1);
        } else {
            jpeg_read_scanlines(&cinfo, sample_row, 1);
            row_to_rgb(sample_row[0], image.width, cinfo.output_components, out);
        }
        out += row_bytes;
    }
}

// Every scan of a multi-scan file is another pass over the whole picture, and a file can repeat
// a scan of a few bytes thousands of times: uncapped, a small file holds the CPU and the device
// for minutes before anything is shown. Encoders write tens of scans. The decoder's own tools
// draw the line at 500, but a pass costs about 60 ns a block here, and 500 passes over a picture
// the board can hold take seconds; 100 keeps a refusal within a few times a real decode.
constexpr int max_scans = 100;

// The cap's message joins the decoder's own table, so that a file past it is refused by the
// library's standard error manager like any other file the decoder refuses.
constexpr int too_many_scans = 1000;
const char *const scan_messages[] = {"Too many scans in JPEG file (more than %d)"};

// Called by the decoder between its steps through the file.
static void limit_scans(j_common_ptr cinfo)
{
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= max_scans)
        return;
    cinfo->err->msg_code = too_many_scans;
    cinfo->err->msg_parm.i[0] = max_scans;
    (*cinfo->err->error_exit)(cinfo);
}

// Opens the picture file for reading, only if it is a regular file: a directory opens but reads
// as empty, and a FIFO would block the open itself (hence O_NONBLOCK, which a regular file's
// reads ignore).
static FILE *open_picture(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "Can't open %s\n", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "Not a regular file: %s\n", path);
        close(fd);
        return nullptr;
    }
    FILE *file = fdopen(fd, "rb");
    if (!file) {
        std::fprintf(stderr, "Can't open %s\n", path);
        close(fd);
        return nullptr;
    }
    // The decoder reads the file 4 KiB at a time, which the stream's own buffer of one page
    // passes on as a read call each: a photo of 12 MB takes 3,000 of them. Through a larger
    // buffer it takes a sixteenth as many. A process shows one picture, so one buffer serves.
    static char buffer[64 * 1024];
    setvbuf(file, buffer, _IOFBF, sizeof buffer);
    return file;
}

// The block is written once, row by row, straight after it is made: page by page that is one
// fault per 4 KiB, thousands for a photo, each a trap into the kernel. Where transparent huge
// pages are left to advice, advised ones take 2 MiB a fault; the advice covers the whole pages
// of the block only, and its result does not matter. The kernel then makes all of the block's
// pages in one call (Linux 5.14 and later; an older kernel refuses it, and the pages come one
// fault at a time); the pages that the block shares with the heap are written anyway.
static void prepare_block(void *block, size_t bytes)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(block), to = from + bytes;
    // The whole pages inside the block, and all the pages it touches.
    const uintptr_t inside_from = (from + page - 1) & ~(page - 1), inside_to = to & ~(page - 1);
    const uintptr_t touched_from = from & ~(page - 1), touched_to = (to + page - 1) & ~(page - 1);
    if (inside_to > inside_from)
        madvise(reinterpret_cast<void *>(inside_from), inside_to - inside_from, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void *>(touched_from), touched_to - touched_from, MADV_POPULATE_WRITE);
}

// Decodes a JPEG file into packed RGB rows. A fatal decoder error ends the process with status 1
// through the library's standard error manager; the first warning is printed once.
int32_t load_jpeg(const char *path, jpeg_image &image)
{
    FILE *file = open_picture(path);
    if (!file)
        return -1;

    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    jpeg_progress_mgr progress{};
    cinfo.err = jpeg_std_error(&jerr);
    jerr.addon_message_table = scan_messages;
    jerr.first_addon_message = too_many_scans;
    jerr.last_addon_message = too_many_scans;
    jpeg_CreateDecompress(&cinfo, 80, sizeof(jpeg_decompress_struct));
    progress.progress_monitor = limit_scans;
    cinfo.progress = &progress;
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);

    image.width = cinfo.output_width;
    image.height = cinfo.output_height;
    int row_length = static_cast<int>(cinfo.output_width) * cinfo.output_components;
    JSAMPARRAY sample_row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                       JPOOL_IMAGE, row_length, 1);

    int32_t result = -1;
    // Formed in 64 bits: both sides may be up to 65500, which overflows 32.
    const uint64_t bytes = uint64_t{image.width} * image.height * 3;
    if (cinfo.output_components != 1 && cinfo.output_components != 3 &&
        cinfo.output_components != 4) {
        std::fprintf(stderr, "Unsupported JPEG colour layout: %d components\n",
                     cinfo.output_components);
        goto destroy;
    }
    image.data = static_cast<uint8_t *>(std::malloc(bytes));
    if (!image.data) {
        std::fputs("Failed to allocate memory for JPEG data\n", stderr);
        goto destroy;
    }
    prepare_block(image.data, bytes);

    read_rows(cinfo, sample_row, image);
    jpeg_finish_decompress(&cinfo);
    result = 0;

destroy:
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return result;
}

void free_jpeg(jpeg_image *image)
{
    if (!image || !image->data)
        return;
    std::free(image->data);
    image->data = nullptr;
}
