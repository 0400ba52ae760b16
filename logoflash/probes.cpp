// The probes of the board that every run makes before it reads its options: the panel's size,
// the kernel's version and the boot resource partition's name.

#include "io.h"
#include "options.h"
#include "tools.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int get_screen_resolution(panel_size &panel)
{
    int fd = open("/dev/fb0", O_RDWR);
    if (fd < 0) {
        puts("No such file: /dev/fb0");
        return 1;
    }
    fb_var_screeninfo info{};
    if (ioctl(fd, FBIOGET_VSCREENINFO, &info) != 0) {
        close(fd);
        return 1;
    }
    printf("The current resolution is %d x %d\n", static_cast<int>(info.xres),
           static_cast<int>(info.yres));
    close(fd);
    // A frame buffer without pixels (a panel not yet up) gives no size to fit a logo to.
    if (info.xres == 0 || info.yres == 0)
        return 1;
    panel.width = static_cast<int>(info.xres);
    panel.height = static_cast<int>(info.yres);
    return 0;
}

// The major version is the number at the start of the kernel's release text.
bool get_kernel_version()
{
    utsname kernel_info{};
    if (uname(&kernel_info) != 0)
        pabort("Failed to get kernel version");
    int major = 0;
    if (sscanf(kernel_info.release, "%d.", &major) != 1)
        pabort("Failed to get kernel version major");
    return major > 4;
}

// Keeps the first word of a blkid line, the device node and its colon, in `name` without the
// colon. A word that does not fit, or does not end in the colon, would name some other device
// once shortened, so it stops the run instead.
static void take_device_name(const char *line, char (&name)[32])
{
    char word[256] = "";
    sscanf(line, "%255s", word);
    size_t length = strlen(word);
    if (length >= sizeof name)
        pabort("bootlogo blk name is too long");
    if (length == 0 || word[length - 1] != ':')
        pabort("bootlogo blk name does not end in a colon");
    if (length == 1)
        pabort("bootlogo blk name is empty");
    word[length - 1] = '\0';
    memcpy(name, word, length);
}

void get_bootlogo_blk_name(char (&name)[32])
{
    if (!tools_present({{"blkid", "util-linux"}, {"grep", "grep"}}))
        exit(1);
    FILE *listing = popen("blkid | grep -i boot-resource", "r");
    if (!listing)
        pabort("Failed to get bootlogo blk name");
    char line[256];
    if (!read_first_line(listing, line, sizeof line))
        pabort("Can't find boologo blk.");
    take_device_name(line, name);
    printf("bootlogo blk name: %s\n", name);
    pclose(listing);
}
