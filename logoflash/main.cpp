// logoflash: makes an image the board's boot logo. It runs on the board as root: it probes the
// panel's size, the kernel's version and the boot resource partition (probes.cpp), reads its
// options (options.cpp), takes the update lock (lock.cpp), has a confined child read the image
// and make the logo, which it checks and saves as /run/bootlogo.bmp (conversion.cpp, reader.cpp),
// and puts that file as bootlogo.bmp onto the partition's FAT, mounted on /mnt directly or
// through a loop device, replaced in a power-safe way and flushed to the medium (update.cpp).

#include "conversion.h"
#include "io.h"
#include "options.h"
#include "tools.h"
#include "update.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    print_info();
    if (argc == 1) {
        puts("\t Use 'logoflash -H' can see more information");
        return 0;
    }
    board_facts board{};
    if (get_screen_resolution(board.panel) != 0)
        pabort("Failed to get screen resolution");
    board.only_24_bits = get_kernel_version();
    get_bootlogo_blk_name(board.partition);

    logo_request request{};
    parse_options(argc, argv, board.panel, request);
    if (!request.input)
        pabort("Wrong image file");
    int width = 0;
    int height = 0;
    final_size(request, width, height);
    printf("final image width is %d, height is %d\n", width, height);

    if (!take_update_lock() || !tools_present({{"fsck.fat", "dosfstools"},
                                               {"mount", "util-linux"},
                                               {"umount", "util-linux"},
                                               {"cp", "coreutils"},
                                               {"sync", "coreutils"}}))
        return 1;
    image_job job{false, width, height, request.angle, board.only_24_bits};
    if (convert_image(request.input, job, board.panel) != 0)
        return 1;
    return bootlogo_update(board.partition);
}
