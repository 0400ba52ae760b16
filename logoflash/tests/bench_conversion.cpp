// One conversion of a file into the 1024x600 logo /run/bootlogo.bmp: confined as logoflash does
// it (a child process that confines itself, then reads, converts and writes into the logo's room
// for the check and the save), the same steps in this process, or the library's floor (the file
// loaded, rescaled and saved as a BMP in /run, nothing else). Each run is a process of its own, as
// each run of logoflash is; scripts/bench-logoflash.py on the host and scripts/bench-board.py on
// the board time them side by side.
//
//     bench_conversion in-process|confined|floor IMAGE
#include "conversion.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

const panel_size panel{1024, 600};
const image_job job{false, panel.width, panel.height, 0, true};

// The reader's work without the child: the library started, the file mapped (or read) into
// memory, converted into a room for the logo, the BMP checked and saved, the library stopped,
// as a conversion in this process would.
bool in_process(const char *path)
{
    FreeImage_Initialise(TRUE);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    unsigned char *bytes = nullptr;
    size_t size = 0;
    bool read = fd >= 0 && take_input(fd, regular_size(fd), bytes, size);
    if (fd >= 0)
        close(fd);
    image_file content{bytes, size, size, 0};
    logo_room room = make_logo_room(largest_logo(panel));
    image_file logo{nullptr, 0, room.size, 0, room.file};
    image_report report{};
    report.outcome =
        read ? read_image(&content, path, job, report, &logo) : image_outcome::not_loaded;
    std::string_view bmp = map_logo(room, logo.size);
    bool done = take_logo(report, bmp, job, room) == conversion_end::saved;
    // The input stays until the process ends, mapped or read, as in the child.
    release_logo_room(room);
    FreeImage_DeInitialise();
    return done;
}

bool library_floor(const char *path)
{
    FreeImage_Initialise(TRUE);
    FIBITMAP *image = FreeImage_Load(FreeImage_GetFileType(path, 0), path, 0);
    FIBITMAP *logo =
        image ? FreeImage_Rescale(image, job.width, job.height, FILTER_BILINEAR) : nullptr;
    bool done = logo && FreeImage_Save(FIF_BMP, logo, "/run/bench-floor.bmp", 0);
    FreeImage_Unload(logo);
    FreeImage_Unload(image);
    FreeImage_DeInitialise();
    return done;
}

bool confined(const char *path)
{
    logo_room room = make_logo_room(largest_logo(panel));
    bool done = convert_confined(path, job, room).end == conversion_end::saved;
    release_logo_room(room);
    return done;
}

} // namespace

int main(int argc, char *argv[])
{
    const struct {
        const char *name;
        bool (*run)(const char *path);
    } modes[] = {{"in-process", in_process}, {"confined", confined}, {"floor", library_floor}};
    auto mode = std::find_if(std::begin(modes), std::end(modes), [&](const auto &m) {
        return argc == 3 && strcmp(argv[1], m.name) == 0;
    });
    if (mode == std::end(modes)) {
        fputs("usage: bench_conversion in-process|confined|floor IMAGE\n", stderr);
        return 2;
    }
    if (mode->run(argv[2]))
        return 0;
    fprintf(stderr, "bench_conversion: %s was not converted\n", argv[2]);
    return 1;
}
