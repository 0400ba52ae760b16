// The options, read in command-line order once the board is probed, and the texts the run
// prints about itself.

#include "options.h"
#include "conversion.h"
#include "io.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

void print_info()
{
    puts("   **********************************************");
    puts("\tCompany\t\t: Orvanta Technology");
    puts("\tWebsite\t\t: www.orvanta-tech.com");
    puts("\tProduct\t\t: bootlogo update");
    puts("\tUpdate time\t: 2025.12.11");
    puts("\tVersion\t\t: v1.3");
    puts("   **********************************************");
    puts("");
}

static void usage()
{
    puts("Usage:\n"
         "\t logoflash -H\n"
         "\t logoflash -n <input file> (-w <width> -h <height>) (-a <rotate angle>)");
    puts("example:\n"
         "\t logoflash -n test.jpg\n"
         "\t logoflash -n test.jpg -w 1024 -h 600");
    puts("\t logoflash -n test.jpg -a 0 (support angle: 0; 90; 180; 270)\n"
         "\t logoflash -n test.jpg -w 1024 -h 600 -a 0");
}

// Bounds each side of the image, as it is before any turn, by the panel's side on its own.
static void fit_to_panel(logo_request &request, const panel_size &panel)
{
    request.fitted_width = std::min(request.image_width, panel.width);
    request.fitted_height = std::min(request.image_height, panel.height);
}

// A decimal number as atoi reads it (leading blanks, a sign, the digits up to the first other
// character, 0 without digits), but held to the range of int instead of wrapping.
static int read_int(const char *text)
{
    return static_cast<int>(std::clamp<long long>(strtoll(text, nullptr, 10), INT_MIN, INT_MAX));
}

// The turn of `text` degrees as an angle in [0, 360): the library's time grows with the angle,
// so an angle of many turns would hold the run for hours. Stops the run on a turn that is no
// number of degrees at all (infinite, or not a number).
static double read_angle(const char *text)
{
    double degrees = strtod(text, nullptr);
    if (!std::isfinite(degrees))
        pabort("The rotation angle is not a finite number");
    double turn = std::fmod(degrees, 360.0);
    if (turn < 0)
        turn += 360.0;
    // A tiny negative angle rounds up to a whole turn.
    return turn == 360.0 ? 0.0 : turn;
}

// getopt reports unknown letters and missing arguments itself; the run goes on without them.
void parse_options(int argc, char *argv[], const panel_size &panel, logo_request &request)
{
    int option;
    while ((option = getopt(argc, argv, "a:w:h:n:H")) != -1) {
        switch (option) {
        case 'n':
            request.input = optarg;
            get_image_resolution(optarg, request.image_width, request.image_height);
            fit_to_panel(request, panel);
            break;
        case 'w':
            request.requested_width = std::min(read_int(optarg), panel.width);
            break;
        case 'h':
            request.requested_height = std::min(read_int(optarg), panel.height);
            break;
        case 'a':
            if (!request.input)
                pabort("Failed to get input file");
            request.angle = read_angle(optarg);
            fit_to_panel(request, panel);
            break;
        case 'H':
            usage();
            exit(0);
        }
    }
}

// -w and -h count only together.
void final_size(const logo_request &request, int &width, int &height)
{
    bool requested = request.requested_width != 0 && request.requested_height != 0;
    width = requested ? request.requested_width : request.fitted_width;
    height = requested ? request.requested_height : request.fitted_height;
}
