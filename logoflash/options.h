// The run's start: what the probes find out about the board, and what the options ask for.
#pragma once

// The panel's visible resolution in pixels, as the frame buffer reports it.
struct panel_size {
    int width;
    int height;
};

// What the probes found, before the options are read.
struct board_facts {
    panel_size panel;
    // A kernel after 4.x: a 32-bit image is then reduced to 24 bits.
    bool only_24_bits;
    // Device node of the boot resource partition, without the colon blkid writes after it.
    char partition[32];
};

// Sets `panel` from /dev/fb0; 0 on success, 1 when the panel cannot be probed.
int get_screen_resolution(panel_size &panel);

// Whether the running kernel has 32-bit images reduced to 24 bits; stops the run when its
// version cannot be read.
bool get_kernel_version();

// Sets `name` to the first device blkid lists with boot-resource in any tag, in any case; stops
// the run when there is none.
void get_bootlogo_blk_name(char (&name)[32]);

// Printed first on every run, so that a log shows which updater wrote it.
void print_info();

// What the options asked for, filled in the order getopt meets them.
struct logo_request {
    const char *input;
    double angle;
    int image_width; // the size of the image given with the latest -n, before any turn
    int image_height;
    int requested_width;
    int requested_height;
    int fitted_width;
    int fitted_height;
};

// Acts on each option as it is parsed: -n measures its image at once, -H ends the run.
void parse_options(int argc, char *argv[], const panel_size &panel, logo_request &request);

// The logo's size: -w and -h together, or else the image's size fitted to the panel.
void final_size(const logo_request &request, int &width, int &height);
