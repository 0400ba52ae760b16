// The decoder: a JPEG file turned into the picture's block of packed RGB rows, by libjpeg-turbo
// with the library's standard error manager.
#include <algorithm>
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

// Decodes the decoder's next row into its place in the block. RGB output lands there straight;
// greyscale and CMYK go through the one-row sample array and are converted into it.
static void read_row(jpeg_decompress_struct &cinfo, JSAMPARRAY sample_row, jpeg_image &image)
{
    uint8_t *place = image.data + static_cast<size_t>(image.width) * 3 * cinfo.output_scanline;
    if (cinfo.output_components == 3) {
        jpeg_read_scanlines(&cinfo, &place, 1);
    } else {
        jpeg_read_scanlines(&cinfo, sample_row, 1);
        row_to_rgb(sample_row[0], image.width, cinfo.output_components, place);
    }
}

// Where the library's skip gives exactly the rows a full decode gives. Skipped rows are still
// entropy-decoded (their warnings are the same), and those that the rows after need upsampled, but
// none converted, and their places in the block are never written. Measured on libjpeg-turbo 2.1.5,
// the identity tests (kmsshow_decoder.SkippingDecode, .PanelHeights) and random patterns of reads
// and skips of 1 to 400 rows over pictures 3 to 203 pixels wide: every row decoded after a skip
// came out as in a full decode, for colour, grey, CMYK and YCCK files of every sampling (4:4:4,
// 4:2:2, 4:4:0, 4:2:0, 4:1:1, 4:1:0, 1x4, 2x4, factors of 3), Huffman or arithmetic coded,
// sequential or progressive, with restart markers or without, provided that one rule holds: where
// the upsampling needs no context rows (all but the smooth 4:2:0 and 4:4:0 of components more than
// two samples wide) and a row group, the largest vertical factor, is taller than one row, a skip
// starts on a row group's first row. A skip from inside a group hands out rows of the group before
// it (4:1:0, 1x3, 1x4, 2x3, 2x4, 3x2, grey with 2x2 factors, 4:2:0 and YCCK four pixels wide or
// less). Where the upsampling needs context rows, the library's jump over whole iMCU rows came out
// exact as well, so skips there start on any row and cross iMCU rows freely. Arithmetic coding and
// factors of 3 came out exact too, but they are rare, and the library's paths for them (the
// arithmetic decoder's discarding of blocks, the generic upsampler) are little used: they are
// decoded whole, as is every file with another version of the library.
constexpr bool skip_measured = LIBJPEG_TURBO_VERSION_NUMBER == 2001005;

// Whether some component has a sampling factor of 3 across or down.
static bool has_factor_of_three(const jpeg_decompress_struct &cinfo)
{
    for (int c = 0; c < cinfo.num_components; c++)
        if (cinfo.comp_info[c].h_samp_factor == 3 || cinfo.comp_info[c].v_samp_factor == 3)
            return true;
    return false;
}

// Whether the library upsamples some component from the rows above and below (its smooth 2x2
// and 1x2 ways, taken for components more than two samples wide).
static bool needs_context_rows(const jpeg_decompress_struct &cinfo)
{
    for (int c = 0; c < cinfo.num_components; c++) {
        const jpeg_component_info &comp = cinfo.comp_info[c];
        const bool twice_down = comp.v_samp_factor * 2 == cinfo.max_v_samp_factor;
        const bool twice_across = comp.h_samp_factor * 2 == cinfo.max_h_samp_factor;
        const bool same_across = comp.h_samp_factor == cinfo.max_h_samp_factor;
        if (twice_down && (same_across || (twice_across && comp.downsampled_width > 2)))
            return true;
    }
    return false;
}

// The rows of the picture in which a skip may start: every row, a row group's first row, or
// none (0) where the skip is not shown to be exact.
static uint32_t skip_start_rows(const jpeg_decompress_struct &cinfo)
{
    if (!skip_measured || cinfo.arith_code || has_factor_of_three(cinfo))
        return 0;
    if (needs_context_rows(cinfo))
        return 1;
    return static_cast<uint32_t>(cinfo.max_v_samp_factor);
}

// Decodes the rows that a stretch onto `panel_rows` rows reads, each into its place in the
// block, and the last row, so that the decoder goes through the file to its end and its tail's
// warnings are printed. The rows in between are skipped where the skip is exact.
static void read_rows(jpeg_decompress_struct &cinfo, JSAMPARRAY sample_row, jpeg_image &image,
                      uint32_t panel_rows)
{
    const uint32_t start_rows = skip_start_rows(cinfo);
    const float scale = row_scale(image.height, panel_rows);
    uint32_t y = 0;
    while (cinfo.output_scanline < cinfo.output_height) {
        const uint32_t row = cinfo.output_scanline;
        while (y < panel_rows && source_row(y, scale) < row)
            y++;
        const uint32_t next = y < panel_rows ? source_row(y, scale) : image.height - 1;
        if (next > row && start_rows > 0 && row % start_rows == 0)
            jpeg_skip_scanlines(&cinfo, next - row);
        else
            read_row(cinfo, sample_row, image);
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

// The block's pages are made as its rows are first written: page by page that is one fault per
// 4 KiB, each a trap into the kernel. Where transparent huge pages are left to advice, advised
// ones take 2 MiB a fault; the advice covers the whole pages of the block only, and its result
// does not matter. Where at least half of the rows are written, the rows written touch nearly
// every page, and huge pages save faults (on the board model at 1 GiB, 1920x1080 onto 600 rows:
// 1.2 ms of 72); where fewer are, a huge page would make the pages of the skipped rows that are
// otherwise never made (some 60 MB of a 6000x4000 picture onto 600 rows), so the block takes
// none, even where the kernel gives them unasked. Where every row is written, the kernel makes
// all of the block's pages in one call (Linux 5.14 and later; an older kernel refuses it, and
// the pages come one fault at a time); the pages that the block shares with the heap are
// written anyway. Where rows are skipped, that call would make theirs too.
static void prepare_block(void *block, size_t bytes, uint32_t rows, uint32_t rows_written)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(block), to = from + bytes;
    // The whole pages inside the block, and all the pages it touches.
    const uintptr_t inside_from = (from + page - 1) & ~(page - 1), inside_to = to & ~(page - 1);
    const uintptr_t touched_from = from & ~(page - 1), touched_to = (to + page - 1) & ~(page - 1);
    const bool most_rows = uint64_t{rows_written} * 2 >= rows;
    if (inside_to > inside_from)
        madvise(reinterpret_cast<void *>(inside_from), inside_to - inside_from,
                most_rows ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    if (rows_written == rows)
        madvise(reinterpret_cast<void *>(touched_from), touched_to - touched_from,
                MADV_POPULATE_WRITE);
}

// Decodes a JPEG file into packed RGB rows: those that a stretch onto `panel_rows` rows reads,
// and the last, always; the others where the skip is not shown to be exact. A fatal decoder
// error ends the process with status 1 through the library's standard error manager; the first
// warning is printed once.
int32_t load_jpeg(const char *path, uint32_t panel_rows, jpeg_image &image)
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
    // Every row where none is skipped; else the rows that the stretch reads, and the last.
    prepare_block(image.data, bytes, image.height,
                  skip_start_rows(cinfo) == 0 ? image.height : std::min(panel_rows, image.height));

    read_rows(cinfo, sample_row, image, panel_rows);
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
